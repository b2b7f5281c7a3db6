// tagged.h - the tagged text of the exchange files: writer and reader.
//
// An exchange file's plain text is a run of fields, each a tag followed
// directly by its value: "|~NAME~|value|~NEXT~|value...". A value has no
// length, quoting or terminator of its own: it runs from the end of its
// tag to the start of the next tag (or to a closing text the caller
// names). Nothing separates records or fields.
//
// Because a value is ended only by the next tag, a value that holds text
// which reads as a tag cannot be written intact; the writer refuses such
// a value instead of producing a file that reads back differently.
//
// The reader works on views into the caller's text: it finds tags in
// order, cuts the values between them, and refuses a value longer than
// the buffer it is meant for (QNT_E_FORMAT) so no caller buffer is ever
// overrun.
#ifndef QNT_EXCHANGE_TAGGED_H
#define QNT_EXCHANGE_TAGGED_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/secure.h"
#include "platform/status.h"

namespace qnt {

// TagText is the tag of field |name|: "|~" name "~|".
std::string TagText(std::string_view name);

// HoldsTagText tells whether |value| holds text of the form "|~" one or
// more capitals "~|", which a reader would take for a tag.
bool HoldsTagText(std::string_view value);

// TagWriter appends the parts of a tagged text to |*out| (a self-wiping
// text: the plain text of an enciphered file is what its password
// protects). Values holding tag text, or the text |closing| that ends the
// file, are refused.
class TagWriter {
  public:
    TagWriter(SecretString *out, std::string_view closing) : out_(out), closing_(closing) {}

    // Text appends |raw| as it stands (opening and closing lines).
    void Text(std::string_view raw) { out_->append(raw.data(), raw.size()); }

    // CanWrite tells whether |value| would be written intact.
    bool CanWrite(std::string_view value) const;

    // Field appends the tag of |name| and |value|. Returns false, and
    // appends nothing, when CanWrite(|value|) is false.
    bool Field(std::string_view name, std::string_view value);

  private:
    SecretString *out_;
    std::string_view closing_;
};

// TagField names one field for the reader: its tag name and the size of
// the buffer its value goes to, terminator included (a value of |size|
// characters or more is refused).
struct TagField {
    std::string_view name;
    std::size_t size;
};

// FindTag is the position of the tag of |name| at or after |from| in
// |text|; std::string_view::npos when there is none.
std::size_t FindTag(std::string_view text, std::string_view name, std::size_t from);

// TagEnd is the position right after the tag of |name| that starts at
// |tagStart|.
inline std::size_t TagEnd(std::size_t tagStart, std::string_view name) {
    return tagStart + name.size() + 4;
}

// LocatedField is where FindFields found a field: its tag's start
// and its value's start.
struct LocatedField {
    std::size_t tagStart = 0;
    std::size_t valueStart = 0;
};

// FindFields finds the tags of |fields| (|count| of them) in order: the
// first at or after |from|, each further one after the end of the one
// before. Writes |located| (|count| entries). Ok, or QNT_E_FORMAT when a
// tag is missing.
Status FindFields(std::string_view text, std::size_t from, const TagField *fields,
                  std::size_t count, LocatedField *located);

// CutValues cuts the values of the located fields: each runs to the next
// field's tag, the last one to |lastEnd|. Writes |values| (|count|
// entries). Ok, or QNT_E_FORMAT when |lastEnd| lies before the last
// value's start or a value does not fit its field's size.
Status CutValues(std::string_view text, const TagField *fields, const LocatedField *located,
                 std::size_t count, std::size_t lastEnd, std::string_view *values);

// CopyValue copies |value| and a terminating zero into |out| (|size|
// bytes). QNT_E_FORMAT, with |out| untouched, when it does not fit.
Status CopyValue(std::string_view value, char *out, std::size_t size);

}  // namespace qnt

#endif  // QNT_EXCHANGE_TAGGED_H
