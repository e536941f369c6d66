// zindrel in a web page: sets up the page backend and runs the program, again
// and again as the page asks (start again, record, play a recording back,
// play in a room).
// main never returns: between runs it waits for the page.

#include <string>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/replay/replay.h"
#include "platform/web/web_backend.h"
#include "platform/web/web_room.h"

int main() {
  platform::web::open_page();
  for (;;) {
    const platform::web::RunRequest request = platform::web::next_run();
    platform::reset_machine();
    app::reset_program_state();
    platform::replay::Args args;
    args.host_clock_ms = platform::web::machine_ms; // without a hidden tab's time
    if (request.kind == platform::web::RunKind::RECORD) {
      args.record_path = platform::web::RECORDING_PATH;
    } else if (request.kind == platform::web::RunKind::PLAYBACK) {
      args.replay_path = platform::web::PLAYBACK_PATH;
    }
    platform::web::begin_run(request);
    if (request.kind == platform::web::RunKind::ROOM) {
      platform::web::end_run(platform::web::play_room(request));
      continue;
    }
    std::string error;
    if (!platform::replay::prepare(args, error)) {
      platform::print_stdout("zindrel: %s\n", error.c_str());
      platform::web::end_run(2);
      continue;
    }
    platform::replay::begin();
    const int status = platform::replay::finish(app::zindrel_main(), "zindrel");
    platform::web::end_run(status);
  }
}
