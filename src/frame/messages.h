// messages.h - the texts of the result codes.
//
// The texts come from the one code table (qnt/result_codes.h). Codes
// without a text of their own, and codes outside the table, give the
// unknown-error text. Descriptions, meant for people rather than for
// callers that compare texts, exist for every code of the table; codes
// outside it get a description of their kind (a module's or driver's own
// result, an unused code).
#ifndef QNT_FRAME_MESSAGES_H
#define QNT_FRAME_MESSAGES_H

namespace qnt {

struct CodeText {
    int code;
    const char *gbk;   // the bytes callers have always received, trailing blank included
    const char *utf8;  // the same text in UTF-8
};

// MessageOf gives the texts of |code|.
const CodeText &MessageOf(int code);

// Languages of a description.
enum class Language { kEnglish, kChinese };

// DescriptionOf gives the plain description of |code| in |language|
// (UTF-8, never null).
const char *DescriptionOf(int code, Language language);

// The version texts QNT_GetVersion reports.
constexpr char kVersion1[] = "2.2";
constexpr char kVersion2[] = "8.4";

}  // namespace qnt

#endif  // QNT_FRAME_MESSAGES_H
