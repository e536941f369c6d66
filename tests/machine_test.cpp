// The machine's own state: reset_machine puts all of it back to program
// start, the recording and playback hooks and the backend included.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/backend.h"
#include "platform/machine.h"
#include "test_support.h"

namespace {

// Fills the input, key and file hook slots with stubs that all bump one shared counter, leaves
// graphics mode and a stop request behind, then resets and drives key, raw-byte and file-open
// calls, where a surviving stub would show as a nonzero count.
int hook_calls = 0;

void count_observer(int, int, bool) {
  ++hook_calls;
}

bool count_gate(int, int, bool) {
  ++hook_calls;
  return true;
}

void count_receiver(uint8_t) {
  ++hook_calls;
}

bool count_open(const char*, const char*, std::FILE** stream) {
  ++hook_calls;
  *stream = nullptr;
  return true;
}

bool count_replace(const char*, const void*, size_t, bool* ok) {
  ++hook_calls;
  *ok = true;
  return true;
}

TEST(ResetMachine, ForgetsEveryHookTheBackendAndAPendingStop) {
  test_support::fresh_machine();
  platform::set_input_observer(count_observer);
  platform::set_input_gate(count_gate);
  platform::install_key_handler(count_receiver);
  platform::FileHooks hooks;
  hooks.open = count_open;
  hooks.replace = count_replace;
  platform::set_file_hooks(hooks);
  platform::set_fixed_seed(5);
  platform::set_video_mode(platform::MODE_GRAPHICS);
  platform::request_shutdown();

  platform::reset_machine();
  // Zeroed only after the reset, so that calls made during setup or by the reset itself do not
  // count.
  hook_calls = 0;
  // A stop request that outlived the reset would surface here as an exception.
  EXPECT_NO_THROW(platform::check_shutdown());
  const platform::Backend backend = platform::current_backend();
  EXPECT_EQ(backend.sleep_ms, nullptr);
  EXPECT_EQ(backend.wait_event, nullptr);
  EXPECT_EQ(platform::video_mode(), platform::MODE_TEXT);
  EXPECT_FALSE(platform::receiver_installed());
  platform::key_event(30, true); // 'a' reaches the ordinary queue, unobserved
  EXPECT_FALSE(platform::key_queue_empty());
  const uint8_t byte = 0x1E;
  platform::raw_bytes(&byte, 1);
  // count_open hands back a null stream too, so this result alone cannot show that the hook is
  // gone; the counter does.
  EXPECT_EQ(platform::open_file("surely-not-here.cfg", "rb"), nullptr);
  EXPECT_EQ(hook_calls, 0);
}

} // namespace
