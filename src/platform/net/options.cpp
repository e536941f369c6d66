// The network options of a program: what to host or join, as what, and
// the password.

#include <cstdlib>
#include <cstring>

#include "platform/net/net.h"
#include "platform/net/invite.h"

namespace platform::net {

namespace {

bool parse_port(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// A host name or address: letters, digits, '.', '-', ':' (IPv6 in
// brackets), nothing that a resolver could take for something else.
bool plain_host_name(const std::string& name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-';
    if (!ok) {
      return false;
    }
  }
  return name[0] != '-';
}

} // namespace

bool take_args(int& argc, char** argv, Options& options, std::string& error) {
  int kept = 1;
  bool host = false;
  bool join = false;
  std::string password;
  bool password_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host") {
      if (host) {
        error = "--host is given twice";
        return false;
      }
      host = true;
      if (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
        if (!parse_port(argv[i + 1], options.port)) {
          error = std::string("--host takes a port number 1-65535, not ") + argv[i + 1];
          return false;
        }
        ++i;
      }
    } else if (arg == "--join") {
      if (join) {
        error = options.room == NEW_ROOM ? "--join cannot be used with --new-room" : "--join is given twice";
        return false;
      }
      join = true;
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "missing HOST[:PORT] after --join";
        return false;
      }
      std::string target = argv[++i];
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        InviteLink invite;
        if (!parse_invite_link(target, invite, error)) {
          return false;
        }
        options.host = invite.host;
        options.port = invite.port;
        options.room = invite.code;
        options.room_path = invite.path;
        options.secure = invite.secure;
        continue;
      }
      if (target[0] == '[' || target.find(':') != target.rfind(':')) {
        error = "--join takes a host name or IPv4 address, not the IPv6 address " + target +
                ": network play goes over ENet 1.3, which speaks IPv4 only";
        return false;
      }
      const size_t colon = target.rfind(':');
      if (colon != std::string::npos) {
        if (!parse_port(target.substr(colon + 1), options.port)) {
          error = "--join takes HOST[:PORT] with a port number 1-65535, not " + target;
          return false;
        }
        target = target.substr(0, colon);
      }
      if (!plain_host_name(target)) {
        error = "--join takes a host name or IPv4 address, not " + target;
        return false;
      }
      options.host = target;
    } else if (arg == "--new-room") {
      if (join || i + 1 >= argc) {
        error = join ? "--new-room cannot be used with --join" : "missing the server's address after --new-room";
        return false;
      }
      join = true;
      InviteLink invite;
      if (!parse_invite_link(argv[++i], invite, error, true)) {
        return false;
      }
      options.host = invite.host;
      options.port = invite.port;
      options.room = NEW_ROOM;
      options.room_path = invite.path;
      options.secure = invite.secure;
    } else if (arg == "--room") {
      if (host || i + 1 >= argc) {
        error = host ? "--room is given twice" : "missing a room code after --room";
        return false;
      }
      options.room = normalise_room_code(argv[++i]);
      if (options.room.empty()) {
        error = std::string("--room takes a room code, not ") + argv[i];
        return false;
      }
      host = true;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--password") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "missing password after --password";
        return false;
      }
      ++i;
      password = argv[i];
      password_given = true;
      wipe(argv[i], std::strlen(argv[i]));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (!password_given) {
    if (const char* env = std::getenv("ZINDREL_PASSWORD"); env && *env) {
      password = env;
      password_given = true;
    }
  }
  if (host && join) {
    error = "--host and --join cannot be used together";
    return false;
  }
  if (options.watch && !join) {
    error = "--watch goes with --join";
    return false;
  }
  if (password_given && !host && !join) {
    error = "--password goes with --host or --join";
    return false;
  }
  options.mode = host ? Options::Mode::HOST : join ? Options::Mode::JOIN : Options::Mode::OFF;
  if (password_given && password.size() > MAX_PASSWORD) {
    wipe(&password[0], password.size());
    error = "the password is longer than " + std::to_string(MAX_PASSWORD) + " bytes";
    return false;
  }
  if (password_given && join && !options.room.empty() && password.size() > MAX_ROOM_PASSWORD) {
    wipe(&password[0], password.size());
    error = "a room's password has at most " + std::to_string(MAX_ROOM_PASSWORD) + " bytes";
    return false;
  }
  if (password_given) {
    options.password = true;
    options.secret = password;
    wipe(&password[0], password.size());
  }
  return true;
}

} // namespace platform::net
