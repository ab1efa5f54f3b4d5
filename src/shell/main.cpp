#include "page/zephyn_app.h"
#include "provider/server_ui.h"
#include "shell/single_instance.h"
#include "utils/logger.h"

#include <memory>

namespace {
// A second start ends with this code once the first shows its window.
constexpr int kOtherInstanceExitCode = 1;
} // namespace

int main(int argc, char *argv[]) {
  std::unique_ptr<SingleInstance> instance;
  return runZephynApp(argc, argv, [&instance](ServerUi &ui) -> std::optional<int> {
    instance = std::make_unique<SingleInstance>(SingleInstance::defaultName(), [&ui] { ui.showMainWindow(); });
    switch (instance->claim()) {
    case SingleInstance::Outcome::other:
      return kOtherInstanceExitCode;
    case SingleInstance::Outcome::failed:
      // The window matters more than the guard.
      logger.warning(QStringLiteral("Failed to claim the single-instance name ") + instance->name());
      return std::nullopt;
    case SingleInstance::Outcome::first:
      return std::nullopt;
    }
    return std::nullopt;
  });
}
