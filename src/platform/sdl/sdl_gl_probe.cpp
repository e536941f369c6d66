// The OpenGL probe: a child process with a hidden window of its own reads
// the OpenGL renderer's name and writes it back through a pipe. Under X
// without a GPU (a virtual machine, a remote desktop, CI, Xvfb) SDL's OpenGL
// renderer draws through llvmpipe (several threads, some 3.5 ms a present,
// ten times the CPU and memory of the software path); the window asks here
// so that it can leave that renderer alone.

#include "platform/sdl/sdl_gl_probe.h"

#include <SDL.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace platform::sdl {

namespace {

using Clock = std::chrono::steady_clock;

// The OpenGL renderer string of the current context.
std::string gl_renderer_name() {
  constexpr unsigned GL_RENDERER_STRING = 0x1F01;
  using GetString = const unsigned char* (*)(unsigned);
  const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* name = get_string ? get_string(GL_RENDERER_STRING) : nullptr;
  return name ? reinterpret_cast<const char*>(name) : "";
}

} // namespace

// Whether OpenGL here runs on the CPU (Mesa's llvmpipe, softpipe, swrast).
// A child process asks, with a hidden window of its own: an OpenGL context,
// once made, keeps the rasteriser's 30 threads and some 70 MB in the process
// for good, which is what the software path is there to spare. No answer
// within 5 s counts as no.
bool gl_runs_on_the_cpu() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string name;
    if (SDL_Init(SDL_INIT_VIDEO) == 0) {
      SDL_Window* window = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
      if (window && SDL_GL_CreateContext(window)) {
        name = gl_renderer_name();
      }
    }
    const ssize_t written = ::write(fds[1], name.data(), name.size());
    ::_exit(written == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string name;
  if (pid > 0) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    pollfd answer{fds[0], POLLIN, 0};
    char buffer[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ::poll(&answer, 1, static_cast<int>(left)) <= 0) {
        break; // no answer in time (or an interrupted wait): the renderer stays
      }
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      name.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  for (const char* rasteriser : {"llvmpipe", "softpipe", "swrast"}) {
    if (name.find(rasteriser) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace platform::sdl
