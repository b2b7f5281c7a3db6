// tagged.cpp - the tagged text of the exchange files (contracts in
// tagged.h).
//
// The reader never indexes past the text: every position it hands out
// comes from a search of the text itself, and a value is copied out only
// after its length was checked against the buffer it goes to.
#include "exchange/tagged.h"

#include <cstring>

namespace qnt {
namespace {

constexpr std::string_view kTagOpen = "|~";
constexpr std::string_view kTagClose = "~|";

bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

// ReadsAsTagAt tells whether a tag name and its closing "~|" follow the
// "|~" that ends right before |pos|.
bool ReadsAsTagAt(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && IsCapital(text[end])) ++end;
    return end > pos && text.substr(end, kTagClose.size()) == kTagClose;
}

}  // namespace

std::string TagText(std::string_view name) {
    std::string tag;
    tag.reserve(name.size() + 4);
    tag.append(kTagOpen).append(name).append(kTagClose);
    return tag;
}

bool HoldsTagText(std::string_view value) {
    for (std::size_t at = value.find(kTagOpen); at != std::string_view::npos;
         at = value.find(kTagOpen, at + 1)) {
        if (ReadsAsTagAt(value, at + kTagOpen.size())) return true;
    }
    return false;
}

bool TagWriter::CanWrite(std::string_view value) const {
    if (HoldsTagText(value)) return false;
    return closing_.empty() || value.find(closing_) == std::string_view::npos;
}

bool TagWriter::Field(std::string_view name, std::string_view value) {
    if (!CanWrite(value)) return false;
    out_->append(kTagOpen.data(), kTagOpen.size());
    out_->append(name.data(), name.size());
    out_->append(kTagClose.data(), kTagClose.size());
    out_->append(value.data(), value.size());
    return true;
}

std::size_t FindTag(std::string_view text, std::string_view name, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    return text.find(TagText(name), from);
}

Status FindFields(std::string_view text, std::size_t from, const TagField *fields,
                  std::size_t count, LocatedField *located) {
    std::size_t pos = from;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t tag = FindTag(text, fields[i].name, pos);
        if (tag == std::string_view::npos) return kStatusFormat;
        located[i].tagStart = tag;
        located[i].valueStart = TagEnd(tag, fields[i].name);
        pos = located[i].valueStart;
    }
    return Status::Ok();
}

Status CutValues(std::string_view text, const TagField *fields, const LocatedField *located,
                 std::size_t count, std::size_t lastEnd, std::string_view *values) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = located[i].valueStart;
        const std::size_t end = i + 1 < count ? located[i + 1].tagStart : lastEnd;
        if (end < start || end > text.size()) return kStatusFormat;
        if (end - start >= fields[i].size) return kStatusFormat;
        values[i] = text.substr(start, end - start);
    }
    return Status::Ok();
}

Status CopyValue(std::string_view value, char *out, std::size_t size) {
    if (out == nullptr || value.size() >= size) return kStatusFormat;
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
    return Status::Ok();
}

}  // namespace qnt
