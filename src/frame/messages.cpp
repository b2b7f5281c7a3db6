// messages.cpp - the result code texts and descriptions, taken from the one
// code table.
#include "frame/messages.h"

#include <cstdint>

#include "qnt.h"

namespace qnt {
namespace {

// Each row of the code table becomes a CodeText holding its name, GBK text and UTF-8 text; the
// other columns are dropped here.
#define QNT_MESSAGE_ENTRY(name, value, gbk, utf8, note, en, zh) {name, gbk, utf8},
constexpr CodeText kTable[] = {QNT_RESULT_CODES(QNT_MESSAGE_ENTRY)};
#undef QNT_MESSAGE_ENTRY

// This is the fallback that MessageOf returns when no row gives a text. Its code field is -1
// whatever code was asked for.
constexpr CodeText kUnknown = {-1, "\xCE\xB4\xD6\xAA\xB5\xC4\xC4\xDA\xB2\xBF\xB4\xED\xCE\xF3\x20",
                               u8"未知的内部错误 "};

struct Description {
    int code;
    const char *english;
    const char *chinese;
};

// The same table is expanded a second time, keeping only the English and Chinese descriptions, so
// kDescriptions lists the same codes in the same order as kTable.
#define QNT_DESCRIPTION_ENTRY(name, value, gbk, utf8, note, en, zh) {name, en, zh},
constexpr Description kDescriptions[] = {QNT_RESULT_CODES(QNT_DESCRIPTION_ENTRY)};
#undef QNT_DESCRIPTION_ENTRY

// Results that are not the library's own codes, by kind. Modules and
// drivers hand back small negative numbers and codes of their own
// families; the commands that print them say which step produced them.
constexpr Description kModuleResult = {
    0,
    "Not a code of the library's table: a result of one of its modules or internal steps "
    "(directory, HTTP client, key device driver). The message around it says which step "
    "failed; `qnt doctor` checks the modules and settings involved.",
    u8"不是本库结果码表中的代码：这是某个模块或内部步骤（目录、HTTP 客户端、密钥设备驱动）的返回值。"
    u8"其前后的提示说明是哪一步失败；`qnt doctor` 可检查相关模块和设置。"};
constexpr Description kDeviceResult = {
    0,
    "A result of a key device or card reader driver (0x8002xxxx): 0x80020000 is a driver "
    "version error, 0x80020003 a wrong device password. Check the device, its password and "
    "its driver (`qnt cards`).",
    u8"密钥设备或读卡器驱动的返回值（0x8002xxxx）：0x80020000 表示驱动版本错误，0x80020003 "
    u8"表示设备口令错误。请检查设备、口令及其驱动（`qnt cards`）。"};
constexpr Description kHttpResult = {
    0,
    "A result of the HTTP client (0x8009xxxx): a revocation list or OCSP server could not be "
    "reached or answered wrongly. Check the network, a proxy and the server address.",
    u8"HTTP 客户端的返回值（0x8009xxxx）：无法连接吊销列表或 OCSP 服务器，或其应答有误。"
    u8"请检查网络、代理和服务器地址。"};
constexpr Description kUnusedCode = {
    0,
    "Not a code this library returns: it has no meaning of its own here. Check that the "
    "number was copied right.",
    u8"不是本库会返回的代码，在此没有特定含义。请确认代码抄写无误。"};

// A row of the table always wins. Otherwise the high 16 bits pick a family: 0x80020003 masks to
// 0x80020000 and gets kDeviceResult. Codes from -1 to -999 are module results, and anything else,
// including 0 or an unlisted positive code, gets kUnusedCode.
const Description &DescriptionEntryOf(int code) {
    for (const Description &d : kDescriptions)
        if (d.code == code) return d;
    // The cast keeps the sign bit as the top bit, so negative ints such as 0x8009xxxx compare
    // against the unsigned family constants.
    const uint32_t family = static_cast<uint32_t>(code) & 0xFFFF0000u;
    if (family == 0x80020000u) return kDeviceResult;
    if (family == 0x80090000u) return kHttpResult;
    if (code < 0 && code > -1000) return kModuleResult;
    return kUnusedCode;
}

}  // namespace

// The first row with a matching code and a non-null GBK text wins. A row whose text is null falls
// through to kUnknown.
const CodeText &MessageOf(int code) {
    for (const CodeText &m : kTable)
        if (m.code == code && m.gbk != nullptr) return m;
    return kUnknown;
}

const char *DescriptionOf(int code, Language language) {
    const Description &d = DescriptionEntryOf(code);
    // Any language other than kChinese gives the English text.
    return language == Language::kChinese ? d.chinese : d.english;
}

}  // namespace qnt
