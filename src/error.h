// Failures with a kind. The codec and the container throw kest::Error where
// a caller may want to tell failures apart (a damaged file from one of a
// kind KEST does not read, a refused write from a bad argument), so that no
// code has to compare message prefixes. Error is a std::runtime_error, and
// the standard exceptions the writer and the encoder throw for a rejected
// configuration (std::invalid_argument), for a size past what EBML holds
// (std::length_error) or for misuse (std::logic_error) keep their classes;
// kind_of() gives every exception its kind.
//
// The R routines turn the kind into the class of the R condition they raise
// (kest_error_<name>, see kind_name()).
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace kest {

enum class ErrorKind {
  other,        // none of the kinds below: misuse, a broken invariant
  argument,     // a value the operation cannot take
  unsupported,  // an intact file of a kind KEST does not read
  damaged,      // a file whose bytes contradict themselves or end too soon
  io,           // the system refused to open, read, write, seek or close
  not_archive,  // not a file KEST reads or wrote (repair: not one it wrote)
  interrupted,  // the user pressed the interrupt key
  busy,         // the file is being written by another archive session
  memory,       // memory ran out
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), error_kind(kind) {}
  ErrorKind kind() const noexcept { return error_kind; }

 private:
  ErrorKind error_kind;
};

// The kind of any exception: an Error's own; a standard exception's by its
// class (a rejected argument or size, memory); `other` for the rest.
inline ErrorKind kind_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return ErrorKind::argument;
  if (dynamic_cast<const std::length_error*>(&e)) return ErrorKind::argument;
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ErrorKind::memory;
  return ErrorKind::other;
}

// The kind's name, as the R condition class kest_error_<name> carries it;
// nullptr for `other`, which has no class of its own.
inline const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::argument: return "argument";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::damaged: return "damaged";
    case ErrorKind::io: return "io";
    case ErrorKind::not_archive: return "not_archive";
    case ErrorKind::interrupted: return "interrupted";
    case ErrorKind::busy: return "busy";
    case ErrorKind::memory: return "memory";
    case ErrorKind::other: break;
  }
  return nullptr;
}

}  // namespace kest
