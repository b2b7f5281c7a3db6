// secure.h - secrets that wipe themselves.
//
// Private keys, passwords, derived keys and plain key texts live only in
// these owners (or in a fixed buffer wiped with SecureWipe), so no copy of
// a secret is left on the heap or the stack when it goes away:
//
//   SecureWipe(p, n)   overwrites bytes in a way the compiler cannot drop
//   SecretBytes        a byte vector whose every block is wiped before it
//                      is freed, also when the vector grows
//   SecretString       the same for text
//   SecretArray<N>     a fixed-size secret kept in place (a key), zero
//                      when made and wiped when it goes away
//   WipeOnExit         wipes a caller's std::string or std::vector (or a
//                      fixed array) when the scope ends, for buffers whose
//                      type is fixed by an interface
#ifndef QNT_PLATFORM_SECURE_H
#define QNT_PLATFORM_SECURE_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qnt {

// SecureWipe overwrites |size| bytes at |p| with zeros (OPENSSL_cleanse).
// Null or 0 does nothing.
void SecureWipe(void *p, std::size_t size);

// CleansingAllocator wipes every block before it returns it to the heap.
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U> &) {}
    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, std::size_t n) {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const CleansingAllocator<U> &) const { return false; }
};

using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// SecretString: short texts live inside the string object itself (no heap
// block), so the destructor wipes that too.
class SecretString : public std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>> {
  public:
    using Base = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;
    using Base::Base;
    SecretString() = default;
    SecretString(const SecretString &) = default;
    SecretString(SecretString &&other) noexcept : Base(std::move(other)) { other.Wipe(); }
    SecretString &operator=(const SecretString &) = default;
    SecretString &operator=(SecretString &&other) noexcept {
        Wipe();
        Base::operator=(std::move(other));
        other.Wipe();
        return *this;
    }
    ~SecretString() { Wipe(); }

    // Wipe zeroes the text's bytes and its inline room, and empties it.
    void Wipe() {
        if (!empty()) SecureWipe(&(*this)[0], size());
        clear();
        SecureWipe(&(*this)[0], capacity() + 1);
    }
};

// SecretArray holds |N| secret bytes in place: zero when made, copied
// byte for byte, wiped when it goes away (and by Wipe).
template <std::size_t N>
class SecretArray {
  public:
    SecretArray() = default;
    SecretArray(const SecretArray &) = default;
    SecretArray &operator=(const SecretArray &) = default;
    ~SecretArray() { Wipe(); }

    void Wipe() { SecureWipe(bytes_.data(), N); }
    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

  private:
    std::array<unsigned char, N> bytes_{};
};

// WipeOnExit wipes |*buffer| (anything with data() and size(), or a fixed
// array) when the scope ends.
template <typename Buffer>
class WipeOnExit {
  public:
    explicit WipeOnExit(Buffer *buffer) : buffer_(buffer) {}
    ~WipeOnExit() { SecureWipe(std::data(*buffer_), std::size(*buffer_) * sizeof(*std::data(*buffer_))); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

  private:
    Buffer *buffer_;
};

}  // namespace qnt

#endif  // QNT_PLATFORM_SECURE_H
