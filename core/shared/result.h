// Errors are values: an operation answers its result or one short message.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelto {

struct Error {
  std::string message;
  // A save that did its work and failed only after it: the new content is
  // in place, but a flush to the disk failed, so whether it survives a power
  // cut is not known. Callers go on with what follows the save and pass the
  // message on as a warning; everywhere else it is a failure like any other.
  bool in_place = false;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // A failure that left the new content in place (Error::in_place).
  bool in_place() const { return !ok() && std::get<1>(v_).in_place; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), in_place_(e.in_place), msg_(std::move(e.message)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return msg_; }
  // A save that failed only after its new content was in place
  // (Error::in_place).
  bool in_place() const { return !ok_ && in_place_; }

 private:
  bool ok_ = true;
  bool in_place_ = false;
  std::string msg_;
};

// A save whose new content is in place: a success, or a failure of the
// flush after it (Error::in_place).
inline bool saved_in_place(const Result<void>& s) { return s.ok() || s.in_place(); }

using Status = Result<void>;

}  // namespace kelto
