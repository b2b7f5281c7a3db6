// status.h - how a result travels through the core.
//
// Every core operation that can fail returns a Status: the 32-bit result
// code the export will hand its caller (0 for success), carried unchanged
// from the step that decided it. The interface layer (src/api) turns it
// into the int of the export once, at the boundary; nothing in between
// re-maps or compares raw integers.
//
// Most codes are the QNT_E_* result codes of qnt.h. A few exports answer
// with other numbers of their own (-1 for a failed release, the ODBC
// "no data" 100, 1 for an absent item); those travel as Status too, built
// with Status::Code, so the export still converts in one place.
//
// Result<T> is a value or the Status that explains its absence.
#ifndef QNT_PLATFORM_STATUS_H
#define QNT_PLATFORM_STATUS_H

#include <optional>
#include <type_traits>
#include <utility>

#include "qnt.h"

namespace qnt {

class [[nodiscard]] Status {
 public:
  // Success.
  constexpr Status() = default;

  static constexpr Status Ok() { return Status(); }
  // Code carries |code| as it stands; Code(0) is success.
  static constexpr Status Code(int code) { return Status(code); }

  constexpr bool ok() const { return code_ == QNT_OK; }
  constexpr int code() const { return code_; }

  constexpr bool operator==(const Status &o) const { return code_ == o.code_; }
  constexpr bool operator!=(const Status &o) const { return code_ != o.code_; }

  // OrElse keeps a failure but gives it the code |replacement|: for the
  // steps whose contract names one code for every way they can fail.
  constexpr Status OrElse(int replacement) const {
    return ok() ? *this : Status(replacement);
  }

 private:
  constexpr explicit Status(int code) : code_(code) {}
  int code_ = QNT_OK;
};

// The failures nearly every layer names.
inline constexpr Status kStatusParam = Status::Code(QNT_E_PARAM);
inline constexpr Status kStatusFormat = Status::Code(QNT_E_FORMAT);
inline constexpr Status kStatusDatabase = Status::Code(QNT_E_DATABASE);
inline constexpr Status kStatusLibrary = Status::Code(QNT_E_LIBRARY_LOAD);
inline constexpr Status kStatusNoMemory = Status::Code(QNT_E_NO_MEMORY);

// Result holds either a value or a failed Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : status_(status) {      // NOLINT: implicit on purpose
    // A Result made from a Status must carry a failure.
    if (status_.ok()) status_ = kStatusParam;
  }

  bool ok() const { return value_.has_value(); }
  Status status() const { return status_; }

  T &value() & { return *value_; }
  const T &value() const & { return *value_; }
  T &&value() && { return std::move(*value_); }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  T &operator*() & { return *value_; }
  const T &operator*() const & { return *value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace qnt

// QNT_RETURN_IF_ERROR returns the Status of |expr| from the enclosing
// function when it is a failure.
#define QNT_RETURN_IF_ERROR(expr)                         \
  do {                                                    \
    const ::qnt::Status qnt_status_ = (expr);             \
    if (!qnt_status_.ok()) return qnt_status_;            \
  } while (0)

// QNT_ASSIGN_OR_RETURN(lhs, expr) evaluates the Result |expr|; on failure
// it returns its Status, otherwise moves the value into |lhs| (which may
// be a declaration).
#define QNT_STATUS_CONCAT_INNER_(a, b) a##b
#define QNT_STATUS_CONCAT_(a, b) QNT_STATUS_CONCAT_INNER_(a, b)
#define QNT_ASSIGN_OR_RETURN(lhs, expr)                                        \
  auto QNT_STATUS_CONCAT_(qnt_result_, __LINE__) = (expr);                     \
  if (!QNT_STATUS_CONCAT_(qnt_result_, __LINE__).ok())                         \
    return QNT_STATUS_CONCAT_(qnt_result_, __LINE__).status();                 \
  lhs = std::move(QNT_STATUS_CONCAT_(qnt_result_, __LINE__)).value()

#endif  // QNT_PLATFORM_STATUS_H
