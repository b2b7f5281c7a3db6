// byte_reader.h - bounds-checked reading and writing of byte blocks.
//
// Every parser of outside bytes in the DER codec goes through ByteReader:
// a non-owning {data, len} view whose one private primitive, Get(), checks
// the remaining length before it hands out a pointer and advances. Nothing
// else moves the view, so no read can land before or past the input, and
// lengths are compared against what is left instead of being added to
// pointers. ByteWriter is the matching fixed-capacity writer used by the
// encoders: it refuses any write that would not fit.
//
// Both are small value types that borrow their memory; the caller keeps
// the bytes alive while the view is used.
#ifndef QNT_ASN1_BYTE_READER_H
#define QNT_ASN1_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qnt {

class ByteReader {
public:
    ByteReader() = default;
    // ByteReader views |len| bytes at |data|. It does not take ownership.
    // A null |data| is treated as an empty view.
    ByteReader(const std::uint8_t *data, std::size_t len)
        : data_(data), len_(data != nullptr ? len : 0) {}

    const std::uint8_t *data() const { return data_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

    // ReadU8 takes one byte into |*out|. Returns false, consuming nothing,
    // when the view is empty.
    bool ReadU8(std::uint8_t *out) {
        const std::uint8_t *p;
        if (!Get(&p, 1)) return false;
        *out = *p;
        return true;
    }

    // PeekU8 reads the next byte without consuming it.
    bool PeekU8(std::uint8_t *out) const {
        if (len_ < 1) return false;
        *out = data_[0];
        return true;
    }

    // ReadBigEndian takes |n| bytes (at most 4) as an unsigned big-endian
    // number. Returns false, consuming nothing, when |n| is above 4 or
    // fewer than |n| bytes are left.
    bool ReadBigEndian(std::size_t n, std::uint32_t *out) {
        const std::uint8_t *p;
        if (n > 4 || !Get(&p, n)) return false;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        *out = v;
        return true;
    }

    // ReadBytes takes |n| bytes: |*out| views them and the reader moves
    // past them. Returns false, consuming nothing, when fewer are left.
    bool ReadBytes(std::size_t n, ByteReader *out) {
        const std::uint8_t *p;
        if (!Get(&p, n)) return false;
        *out = ByteReader(p, n);
        return true;
    }

    // Skip moves past |n| bytes; false when fewer are left.
    bool Skip(std::size_t n) {
        const std::uint8_t *p;
        return Get(&p, n);
    }

private:
    // Get is the only function that advances the view.
    bool Get(const std::uint8_t **p, std::size_t n) {
        if (len_ < n) return false;
        *p = data_;
        data_ += n;
        len_ -= n;
        return true;
    }

    const std::uint8_t *data_ = nullptr;
    std::size_t len_ = 0;
};

class ByteWriter {
public:
    // ByteWriter fills the |cap| bytes at |out| from the start. It does not
    // take ownership.
    ByteWriter(std::uint8_t *out, std::size_t cap) : out_(out), cap_(cap) {}

    std::size_t size() const { return len_; }
    std::size_t remaining() const { return cap_ - len_; }

    // AddU8 appends one byte; false when the block is full.
    bool AddU8(std::uint8_t v) { return Add(&v, 1); }

    // AddBigEndian appends the low |n| bytes (at most 4) of |v|, most
    // significant first.
    bool AddBigEndian(std::uint32_t v, std::size_t n) {
        if (n > 4 || remaining() < n) return false;
        for (std::size_t i = n; i > 0; --i) {
            out_[len_++] = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
        }
        return true;
    }

    // Add appends |n| bytes from |src|; false, writing nothing, when they
    // do not fit.
    bool Add(const std::uint8_t *src, std::size_t n) {
        if (remaining() < n) return false;
        if (n != 0) std::memcpy(out_ + len_, src, n);
        len_ += n;
        return true;
    }

private:
    std::uint8_t *out_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

}  // namespace qnt

#endif
