// messages.cpp - the result code texts, taken from the one code table.
#include "frame/messages.h"

#include "qnt.h"

namespace qnt {
namespace {

#define QNT_MESSAGE_ENTRY(name, value, gbk, utf8, note) {name, gbk, utf8},
constexpr CodeText kTable[] = {QNT_RESULT_CODES(QNT_MESSAGE_ENTRY)};
#undef QNT_MESSAGE_ENTRY

constexpr CodeText kUnknown = {-1, "\xCE\xB4\xD6\xAA\xB5\xC4\xC4\xDA\xB2\xBF\xB4\xED\xCE\xF3\x20",
                               u8"未知的内部错误 "};

}  // namespace

const CodeText &MessageOf(int code) {
    for (const CodeText &m : kTable)
        if (m.code == code && m.gbk != nullptr) return m;
    return kUnknown;
}

}  // namespace qnt
