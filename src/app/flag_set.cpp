/*
 * Parses command-line arguments against flags registered by name. Text flags and switches share
 * one sorted map and differ only in a marker and their setter, so parsing treats the value the
 * same way for both. Flags are registered first, then Parse runs, and Args() holds what it left
 * over.
 */
#include "app/flag_set.h"

#include <fmt/format.h>

#include "util/quote.h"

namespace quarvel::app {

const util::ErrorKind kErrHelp{"flag: help requested"};

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), out_(std::move(output)) {}

// The pointer is kept in the setter, so the target must outlive every Parse call. Registering a
// name again replaces the earlier flag.
void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Flag f;
  f.usage = std::move(usage);
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return util::Ok();
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Switch(std::string name, Setter set, std::string usage) {
  Flag f;
  f.usage = std::move(usage);
  f.isSwitch = true;
  f.set = std::move(set);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Usage() const {
  std::string text = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isSwitch) line += " string";
    // Only a one-letter switch is this short, "  -v" being 4 characters, so its usage fits after a
    // tab on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line.push_back(c);
    }
    text += line + "\n";
  }
  out_(text);
}

util::Error FlagSet::fail(std::string message) const {
  out_(message + "\n");
  Usage();
  return util::Error(std::move(message));
}

util::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument and ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return util::Fail(fail("bad flag syntax: " + s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "a=b=c" sets a to "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        return util::Fail(kErrHelp);
      }
      return util::Fail(fail("flag provided but not defined: -" + name));
    }
    const Flag& f = it->second;
    if (f.isSwitch) {
      if (hasValue) {
        if (auto st = f.set(value); !st) {
          return util::Fail(fail(fmt::format("invalid boolean value {} for -{}: {}",
                                             util::Quote(value), name, st.error().Message())));
        }
      } else if (auto st = f.set("true"); !st) {
        return util::Fail(
            fail(fmt::format("invalid boolean flag {}: {}", name, st.error().Message())));
      }
      // The next argument is left alone: "-v false" sets v to true, and "false" then ends the
      // flags.
      continue;
    }
    // The next argument is taken whatever it looks like, even if it starts with a dash.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return util::Fail(fail("flag needs an argument: -" + name));
    if (auto st = f.set(value); !st) {
      return util::Fail(fail(fmt::format("invalid value {} for flag -{}: {}", util::Quote(value),
                                         name, st.error().Message())));
    }
  }
  // Reached only on success; after an error the list stays empty from the clear above.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return util::Ok();
}

}  // namespace quarvel::app
