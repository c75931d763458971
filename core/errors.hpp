// The failures of the system. Every failure is one of these exceptions, named
// after what failed; each is caught only where the design says so.
#pragma once

#include <stdexcept>
#include <string>

namespace Kalvern {

// Root of the hierarchy: catch this where "any failure" is meant.
class Kalvern_Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside its declared range (a position, a count, an index, a charge).
class Range_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// A source delivered fewer bytes than a value needs (peer closed, file ended).
class End_Of_Data_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// An argument outside a function's domain (arc cosine beyond 1.0).
class Argument_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// A text of the wrong length (a user name that is not 32 characters, a city name too long).
class Length_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// A socket that cannot be created, bound, read or written.
class Socket_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

// A file that cannot be opened, read or written.
class File_Error : public Kalvern_Error {
 public:
  using Kalvern_Error::Kalvern_Error;
};

}  // namespace Kalvern
