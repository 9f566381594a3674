// The help layout of the command-line tools: the "Usage:" line first, then
// what the program does (the app's description), then the options. CLI11's
// own layout puts the description before the usage line. Header only, for
// kestrelbox-embed and kestrelbox-pack.
#pragma once

#include <string>
#include <utility>

#include <CLI/CLI.hpp>

namespace embed {

// A formatter that writes the usage line, a blank line and the description,
// in that order. Install it with app.formatter(std::make_shared<UsageFirst>()).
class UsageFirst : public CLI::Formatter {
 public:
  // Nothing before the usage line: make_usage writes the description.
  std::string make_description(const CLI::App* /*app*/) const override { return ""; }

  // The usage line, then (when there is one) the description after a blank
  // line.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    const std::string description = CLI::Formatter::make_description(app);
    if (!description.empty()) usage += "\n" + description;
    return usage;
  }
};

}  // namespace embed
