// Renders each screen to a PNG file without a window, for looking at the look by eye:
//   render_screens <output-folder>
#include <cstdio>
#include <string>

#include "app/installer_theme.hpp"
#include "app/view.hpp"
#include "shell/render.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-folder>\n", argv[0]);
    // 2 marks wrong usage, apart from the 1 that a failed write gives.
    return 2;
  }
  const std::string out = argv[1];
  const kp::InstallerTheme theme;
  const std::optional<std::string> url = "https://dl.example.test/setup.exe";
  struct Screen {
    const char* name;
    kp::InstallPhase phase;
    kp::shell::Interaction interaction;
  };
  const Screen screens[] = {
      {"progress-0", kp::InProgress{0.0F}, {}},
      {"progress-41.7", kp::InProgress{41.7F}, {}},
      {"installing-90", kp::InProgress{90.0F}, {}},
      {"failed-network", kp::Failed{kp::InstallerError::Network}, {}},
      {"failed-others", kp::Failed{kp::InstallerError::Others}, {}},
  };
  bool ok = true;
  for (const auto& screen : screens) {
    for (float scale : {1.0F, 2.0F}) {
      const std::string path = out + "/" + screen.name + (scale > 1.0F ? "@2x" : "") + ".png";
      // write_png() stands to the left of && so that it runs even after an earlier failure; with
      // ok first, one failed file would keep the remaining ones from being written.
      ok = kp::shell::render_to_image(kp::view_phase(screen.phase, url), theme, {}, scale, screen.interaction)
               .write_png(path) && ok;
    }
  }
  return ok ? 0 : 1;
}
