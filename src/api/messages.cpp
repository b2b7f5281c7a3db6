// messages.cpp - exports: result code messages, their descriptions and the
// version query.
#include <cstring>

#include "api/guard.h"
#include "frame/messages.h"
#include "qnt.h"

extern "C" {

// No size is given: the GBK text is copied whole with its terminator, so the caller's buffer must
// hold the longest message.
QNT_EXPORT int QNT_Get_Error_Message(int code, char *message) {
    if (message == nullptr) return QNT_E_PARAM;
    const char *text = qnt::MessageOf(code).gbk;
    std::memcpy(message, text, std::strlen(text) + 1);
    return QNT_OK;
}

QNT_EXPORT int QNT_Get_Error_Message_UTF8(int code, char *message, size_t size) {
    if (message == nullptr) return QNT_E_PARAM;
    const char *text = qnt::MessageOf(code).utf8;
    std::size_t n = std::strlen(text) + 1;
    // The text plus terminator must fit: a 10-character text needs size 11 or more, or QNT_E_PARAM
    // comes back with the buffer untouched.
    if (size < n) return QNT_E_PARAM;
    std::memcpy(message, text, n);
    return QNT_OK;
}

QNT_EXPORT int QNT_Get_Error_Description(int code, int language, char *buf, size_t size) {
    // language must be exactly one of the two constants; any other value is rejected before the
    // lookup.
    if (buf == nullptr || (language != QNT_LANG_ENGLISH && language != QNT_LANG_CHINESE))
        return QNT_E_PARAM;
    const char *text = qnt::DescriptionOf(
        code, language == QNT_LANG_CHINESE ? qnt::Language::kChinese : qnt::Language::kEnglish);
    std::size_t n = std::strlen(text) + 1;
    if (size < n) return QNT_E_PARAM;
    std::memcpy(buf, text, n);
    return QNT_OK;
}

QNT_EXPORT int QNT_GetVersion(char *version1, char *version2) {
    if (version1 == nullptr || version2 == nullptr) return QNT_E_PARAM;
    // Each copy takes sizeof of the constant, so each buffer needs at least that many bytes.
    std::memcpy(version1, qnt::kVersion1, sizeof qnt::kVersion1);
    std::memcpy(version2, qnt::kVersion2, sizeof qnt::kVersion2);
    return QNT_OK;
}

}  // extern "C"
