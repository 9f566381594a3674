#include "tools/embed/launch.h"

#include <cstdio>

#include "base/escape.h"
#include "tools/bundle/info_plist.h"
#include "tools/embed/command.h"

namespace embed {
namespace {

using records::LaunchMode;

constexpr char kInfoPlist[] = "App.app/Contents/Info.plist";
constexpr char kMacOS[] = "App.app/Contents/MacOS/";

base::Error Refused(const std::string& path, const std::string& why) {
  return base::Error(base::PrintableName(path) + ": " + why);
}

// The CFBundleExecutable of the tree's Info.plist, `path` naming it.
base::Result<std::string> ExecutableName(const Node& root, const std::string& path) {
  const Node* plist = Resolve(root, kInfoPlist);
  if (!plist) {
    return {{}, Refused(path, "not in the tree (--launch exec reads CFBundleExecutable there)")};
  }
  if (plist->IsDir || plist->IsLink()) return {{}, Refused(path, "not a regular file")};
  if (plist->Size > static_cast<std::int64_t>(bundle::kMaxInfoPlist)) {
    return {{}, Refused(path, "not a property list")};
  }
  base::Result<std::string> bytes = ReadBytes(*plist);
  if (!bytes.ok()) return {{}, std::move(bytes.err)};
  base::Result<std::string> name = bundle::ExecutableName(bytes.value);
  if (!name.ok()) return {{}, Refused(path, name.err->Text())};
  if (!records::IsPlainName(name.value)) {
    return {{}, Refused(path, "CFBundleExecutable \"" + base::PrintableName(name.value) +
                                  "\" is not one plain file name")};
  }
  return name;
}

}  // namespace

std::optional<LaunchMode> ParseLaunchMode(std::string_view name) {
  for (LaunchMode m : {LaunchMode::kOpen, LaunchMode::kWait, LaunchMode::kExec}) {
    if (name == LaunchModeName(m)) return m;
  }
  return std::nullopt;
}

std::string_view LaunchModeName(LaunchMode mode) {
  return kLaunchModes[static_cast<int>(mode)];
}

base::Status CheckLaunch(const Launch& launch, bool cache) {
  const std::string refusal = LaunchRefusal(LaunchModeName(launch.Mode), launch.Clean, cache);
  if (!refusal.empty()) return base::Error(refusal);
  if (launch.Mode == LaunchMode::kExec && !records::IsPlainName(launch.Executable)) {
    return base::Error("launch settings: the executable \"" +
                       base::PrintableName(launch.Executable) + "\" is not one plain file name");
  }
  if (launch.Mode != LaunchMode::kExec && !launch.Executable.empty()) {
    return base::Error("launch settings: an executable is for --launch exec only");
  }
  return std::nullopt;
}

base::Result<Launch> ReadLaunch(const Node& root, const std::string& source, LaunchMode mode,
                                bool clean) {
  Launch launch{.Mode = mode, .Clean = clean, .Executable = {}};
  if (mode != LaunchMode::kExec) return {std::move(launch), std::nullopt};
  base::Result<std::string> name = ExecutableName(root, source + "/" + kInfoPlist);
  if (!name.ok()) return {{}, std::move(name.err)};
  const std::string rel = kMacOS + name.value;
  const std::string path = source + "/" + rel;
  const Node* exe = Resolve(root, rel);
  if (!exe) {
    return {{}, Refused(path, std::string("not in the tree (the CFBundleExecutable of ") +
                                  kInfoPlist + ")")};
  }
  if (exe->IsDir || exe->IsLink()) return {{}, Refused(path, "not a regular file")};
  if ((exe->Mode & 0100) == 0) {
    char mode_text[16];
    std::snprintf(mode_text, sizeof mode_text, "%04o", exe->Mode & ModePerm);
    return {{}, Refused(path, std::string("not executable by its owner (mode ") + mode_text + ")")};
  }
  launch.Executable = std::move(name.value);
  return {std::move(launch), std::nullopt};
}

std::string LaunchDefinition(const Launch& launch) {
  if (launch.IsDefault()) return "";
  static constexpr const char* kModes[] = {"kOpen", "kWait", "kExec"};
  std::string flags;
  if (launch.Mode != LaunchMode::kOpen || launch.Clean) {
    flags = " --launch " + std::string(LaunchModeName(launch.Mode));
  }
  if (launch.Clean) flags += " --clean";
  if (launch.KeepTimes) flags += " --keep-times";
  return "\n// Built with" + flags + ": how the launcher writes its tree and hands it over\n"
         "// {Mode, Clean, Executable, KeepTimes} (see doc/payload_format.md).\n"
         "constexpr LaunchSettings launchSettings = {LaunchMode::" +
         kModes[static_cast<int>(launch.Mode)] + (launch.Clean ? ", true, \"" : ", false, \"") +
         base::CppLiteralBody(launch.Executable) + "\"sv, " +
         (launch.KeepTimes ? "true" : "false") + "};\n";
}

std::string LaunchBody(const Launch& launch) {
  return launch.IsDefault() ? "  static constexpr LaunchSettings settings = {};\n"
                              "  return settings;\n"
                            : "  return kestrelbox_payload::launchSettings;\n";
}

std::string LaunchLine(const Launch& launch) {
  std::string out = "launch " + std::string(LaunchModeName(launch.Mode));
  if (launch.Mode == LaunchMode::kExec) out += ", executable " + base::ListingPath(launch.Executable);
  if (launch.Clean) out += ", clean";
  if (launch.KeepTimes) out += ", keep times";
  return out + "\n";
}

}  // namespace embed
