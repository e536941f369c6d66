// The network options of a program: what to host or join, as what, and
// the password.

#include <cstdlib>

#include "platform/net/net.h"
#include "platform/net/invite.h"

namespace platform::net {

namespace {

// Reads the network options in two stages. Each take_ function handles one option, writes what it
// learns into a shared OptionReading, and on bad input returns false with a message in error. Two
// flags there carry the conflicts: --host and --room both set host, --join and --new-room both set
// join, and the room string helps tell which of the pair came first. end_options must run last: it
// checks the combinations that don't depend on order, settles the mode and the password, and wipes
// the reading's copy of the password.
bool parse_port(const std::string& text, uint16_t& port) {
  // Five characters at most keep value at 99999 or less, so the sum below cannot overflow; leading
  // zeros pass, so "00080" is port 80.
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

bool take_host(OptionReading& reading, const char* port, std::string& error) {
  if (reading.host) {
    error = reading.options.room.empty() ? "--host is given twice" : "--host cannot be used with --room";
    return false;
  }
  reading.host = true;
  // Without a port, options.port keeps the value it already had.
  if (port && !parse_port(port, reading.options.port)) {
    error = std::string("--host takes a port number 1-65535, not ") + port;
    return false;
  }
  return true;
}

bool take_join(OptionReading& reading, const char* value, std::string& error) {
  Options& options = reading.options;
  if (reading.join) {
    error = options.room == NEW_ROOM ? "--join cannot be used with --new-room" : "--join is given twice";
    return false;
  }
  reading.join = true;
  std::string target = value ? value : "";
  if (target.empty()) {
    error = "missing HOST[:PORT] after --join";
    return false;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test.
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
    return true;
  }
  // Must come before the port is split off: "fe80::1" has its first colon at 4 and its last at 5,
  // and would otherwise be cut into "fe80:" and port 1.
  if (target[0] == '[' || target.find(':') != target.rfind(':')) {
    error = "--join takes a host name or IPv4 address, not the IPv6 address " + target +
            ": network play goes over ENet 1.3, which speaks IPv4 only";
    return false;
  }
  const size_t colon = target.rfind(':');
  if (colon != std::string::npos) {
    // "example:7000" gives port 7000; "example:" passes an empty string, which parse_port refuses.
    if (!parse_port(target.substr(colon + 1), options.port)) {
      error = "--join takes HOST[:PORT] with a port number 1-65535, not " + target;
      return false;
    }
    target = target.substr(0, colon);
  }
  // Also catches ":7000", whose host part is empty once the port is cut off.
  if (!plain_host_name(target)) {
    error = "--join takes a host name or IPv4 address, not " + target;
    return false;
  }
  options.host = target;
  return true;
}

bool take_new_room(OptionReading& reading, const char* url, std::string& error) {
  Options& options = reading.options;
  if (reading.join) {
    error = options.room == NEW_ROOM ? "--new-room is given twice" : "--new-room cannot be used with --join";
    return false;
  }
  reading.join = true;
  InviteLink invite;
  if (!parse_invite_link(url ? url : "", invite, error, true)) {
    return false;
  }
  options.host = invite.host;
  options.port = invite.port;
  // A marker in place of a code: take_join and the check above recognise --new-room by it, and the
  // peer's join puts the server's code here once it is in.
  options.room = NEW_ROOM;
  options.room_path = invite.path;
  options.secure = invite.secure;
  return true;
}

bool take_room(OptionReading& reading, const char* code, std::string& error) {
  if (reading.host) {
    error = reading.options.room.empty() ? "--room cannot be used with --host" : "--room is given twice";
    return false;
  }
  reading.options.room = normalise_room_code(code ? code : "");
  if (reading.options.room.empty()) {
    error = std::string("--room takes a room code, not ") + (code ? code : "");
    return false;
  }
  // Set only after the code was accepted; from here on --room counts as hosting, so end_options
  // picks HOST.
  reading.host = true;
  return true;
}

bool take_watch(OptionReading& reading, const char*, std::string&) {
  reading.options.watch = true;
  return true;
}

bool take_password(OptionReading& reading, const char* word, std::string& error) {
  if (!word || *word == '\0') {
    error = "missing password after --password";
    return false;
  }
  // The last --password wins. The old bytes are wiped first, as the assignment may move to a new
  // buffer and leave them in freed memory.
  if (!reading.password.empty()) {
    wipe(&reading.password[0], reading.password.size());
  }
  reading.password = word;
  reading.password_given = true;
  return true;
}

bool end_options(OptionReading& reading, Options& options, std::string& error) {
  // Copied before any check, so after a false return options is already overwritten, with its mode
  // not settled.
  options = reading.options;
  std::string& password = reading.password;
  // Whatever the outcome, the reading keeps no copy of the password.
  const auto forget = [&] {
    // Wiping comes before clear(), which only resets the length and leaves the bytes in place.
    if (!password.empty()) {
      wipe(&password[0], password.size());
    }
    password.clear();
  };
  const auto refuse = [&](const std::string& reason) {
    forget();
    error = reason;
    return false;
  };
  bool password_given = reading.password_given;
  // The environment is only a fallback: a password from the command line wins, and an empty
  // variable counts as unset.
  if (!password_given) {
    if (const char* env = std::getenv("ZINDREL_PASSWORD"); env && *env) {
      password = env;
      password_given = true;
    }
  }
  const bool host = reading.host;
  const bool join = reading.join;
  if (host && join) {
    return refuse("--host and --join cannot be used together");
  }
  if (options.watch && !join) {
    return refuse("--watch goes with --join");
  }
  if (password_given && !host && !join) {
    return refuse("--password goes with --host or --join");
  }
  options.mode = host ? Options::Mode::HOST : join ? Options::Mode::JOIN : Options::Mode::OFF;
  if (password_given && password.size() > MAX_PASSWORD) {
    return refuse("the password is longer than " + std::to_string(MAX_PASSWORD) + " bytes");
  }
  // The room limit applies only to joining with a room set, by invite link or --new-room; a plain
  // HOST[:PORT] has only the general limit above.
  if (password_given && join && !options.room.empty() && password.size() > MAX_ROOM_PASSWORD) {
    return refuse("a room's password has at most " + std::to_string(MAX_ROOM_PASSWORD) + " bytes");
  }
  if (password_given) {
    options.password = true;
    // Must precede forget(), which empties password; peer_open wipes this copy after its join
    // attempt.
    options.secret = password;
  }
  forget();
  return true;
}

} // namespace platform::net
