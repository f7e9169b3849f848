#pragma once
// A command-line flag set that behaves as the standard one of Go programs: one or two leading
// dashes, "-name=value" or "-name value", switches that take a value only after "=", parsing
// that stops at the first non-flag argument or after a lone "--", and errors and usage written
// to the set's output before the error is returned.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::app {

// Returned by Parse for "-h" or "-help" when no such flag is defined: "flag: help requested".
extern const util::ErrorKind kErrHelp;

class FlagSet {
 public:
  using Setter = std::function<util::Status(std::string_view value)>;

  FlagSet(std::string name, std::function<void(std::string_view)> output);

  // A text flag with an empty default, stored in *target.
  void String(std::string name, std::string* target, std::string usage);
  // A switch: given alone it is set with "true"; a value only after "=".
  void Switch(std::string name, Setter set, std::string usage);

  util::Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and the flags sorted by name.
  void Usage() const;

 private:
  struct Flag {
    std::string usage;
    bool isSwitch = false;
    Setter set;
  };
  util::Error fail(std::string message) const;

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> rest_;
};

}  // namespace quarvel::app
