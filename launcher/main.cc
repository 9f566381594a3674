// The launcher: makes a private extraction directory and holds it open,
// builds the store from the embedded payload, writes the payload's "/res"
// into the held directory and, once its path is seen to still name that
// directory, opens the bundle App.app found there. Arguments are ignored. Every
// failure is logged as one time-stamped line on standard error and ends the
// launcher with exit status 1; success is 0.

#include <string>

#include "base/log.h"
#include "filestore/static.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

int main() {
  using base::LogLine;
  base::Result<kestrelbox::HeldDir> tmp =
      kestrelbox::MakeTempDir(kestrelbox::TempDir(), "kestrelbox");
  if (!tmp.ok()) {
    LogLine("Error creating tmp, " + tmp.err->Text());
    return 1;
  }

  // Embedded mode never reads AbsPkgPath; any text serves.
  filestore::Config config{
      .UseStaticFiles = true,
      .FallbackToDisk = false,
      .AbsPkgPath = "/kestrelbox/res",
  };
  base::Result<filestore::Files> fs = filestore::newStaticStatic(config);
  if (!fs.ok()) {
    LogLine("Error loading files, " + fs.err->Text());
    return 1;
  }

  if (base::Status err = kestrelbox::create(fs.value, tmp.value, "/res")) {
    LogLine("Error creating files, " + err->Text());
    return 1;
  }

  // Someone able to write to the temporary directory may have renamed ours
  // and put another in its place: the tree went into ours all the same,
  // but open must not be handed theirs.
  if (base::Status err = tmp.value.StillAt()) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  const std::string app = tmp.value.path() + "/App.app";
  if (base::Status err = kestrelbox::Run("open", {&app, 1})) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  return 0;
}
