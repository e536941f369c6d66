/*
 * Makes room codes, brings typed ones into one shown form, and splits an invite link into the
 * host, port and WebSocket path a peer needs. The link parser works left to right: scheme, host,
 * port, then the room, whose text goes through the same normalising as a typed code. Failure is
 * told by the return value, an empty string or false, and the parser adds a reason in error.
 * Nothing is kept between calls.
 */
#include "platform/net/invite.h"

#include <unistd.h>

#include <cctype>

namespace platform::net {

namespace {

inline constexpr char SYMBOLS[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A host name or address: letters, digits, '.', '-' (and ':' inside
// brackets), nothing that a resolver could take for something else.
bool plain_host(const std::string& name, bool bracketed) {
  if (name.empty() || name.size() > 253 || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (bracketed && c == ':');
    if (!ok) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string make_room_code() {
  uint8_t bytes[ROOM_CODE_SYMBOLS];
  if (getentropy(bytes, sizeof(bytes)) != 0) {
    return "";
  }
  std::string code;
  for (int i = 0; i < ROOM_CODE_SYMBOLS; ++i) {
    if (i == ROOM_CODE_SYMBOLS / 2) {
      code += '-';
    }
    // The low five bits pick one of 32 symbols; 256 is a multiple of 32, so each symbol is equally
    // likely.
    code += SYMBOLS[bytes[i] & 31];
  }
  return code;
}

std::string normalise_room_code(const std::string& text) {
  if (text.size() > 32) {
    return "";
  }
  std::string symbols;
  for (char raw : text) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    if (c == '-' || c == ' ') {
      continue;
    }
    if (c == 'O') {
      c = '0';
    } else if (c == 'I' || c == 'L') {
      c = '1';
    }
    bool known = false;
    // The scan stops at the terminator, so a NUL byte in the text is refused too, as is U, which
    // the alphabet lacks.
    for (const char* s = SYMBOLS; *s; ++s) {
      known = known || *s == c;
    }
    if (!known) {
      return "";
    }
    symbols += c;
  }
  if (symbols.size() != ROOM_CODE_SYMBOLS) {
    return "";
  }
  return symbols.substr(0, ROOM_CODE_SYMBOLS / 2) + "-" + symbols.substr(ROOM_CODE_SYMBOLS / 2);
}

bool parse_invite_link(const std::string& link, InviteLink& invite, std::string& error, bool new_room) {
  // Cleared first, so nothing of an earlier link survives; after a failure the fields may be
  // partly filled.
  invite = InviteLink{};
  std::string rest;
  if (link.rfind("http://", 0) == 0) {
    rest = link.substr(7);
  } else if (link.rfind("https://", 0) == 0) {
    invite.secure = true;
    rest = link.substr(8);
  } else {
    error = "an invite link starts with http:// or https://, not " + link;
    return false;
  }
  // The tail keeps its leading '/', '?' or '#', which the room search below relies on.
  const size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? "" : rest.substr(end);
  std::string port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      error = "the invite link's host has no closing ]: " + link;
      return false;
    }
    // For "[::1]:8080" close is 4: the host is "::1" and the port text starts at index 6.
    invite.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        error = "the invite link's host is malformed: " + link;
        return false;
      }
      port_text = authority.substr(close + 2);
      has_port = true;
    }
    if (!plain_host(invite.host, true)) {
      error = "the invite link's host is not an address: " + link;
      return false;
    }
  } else {
    const size_t colon = authority.find(':');
    invite.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (!plain_host(invite.host, false)) {
      error = "the invite link's host is not a host name or address: " + link;
      return false;
    }
  }
  unsigned port = invite.secure ? 443 : 80;
  if (has_port) {
    port = 0;
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (port_text.empty() || port_text.size() > 5) {
      error = "the invite link's port is not a number 1-65535: " + link;
      return false;
    }
    for (char c : port_text) {
      if (c < '0' || c > '9') {
        error = "the invite link's port is not a number 1-65535: " + link;
        return false;
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) {
      error = "the invite link's port is not a number 1-65535: " + link;
      return false;
    }
  }
  invite.port = static_cast<uint16_t>(port);
  if (new_room) {
    invite.path = "/room/new";
    return true;
  }
  size_t at = tail.find("room=");
  // Skips matches inside a longer name: in "/?classroom=1&room=X" the first follows an 's', the
  // second an '&'.
  while (at != std::string::npos && at > 0 && tail[at - 1] != '?' && tail[at - 1] != '&' && tail[at - 1] != '#') {
    at = tail.find("room=", at + 1);
  }
  if (at == std::string::npos) {
    error = "the invite link names no room (?room=CODE): " + link;
    return false;
  }
  // Without a closing '&' or '#' the count is huge, and substr cuts it at the end of the tail.
  const std::string value = tail.substr(at + 5, tail.find_first_of("&#", at + 5) - (at + 5));
  invite.code = normalise_room_code(value);
  if (invite.code.empty()) {
    error = "the invite link's room code is not a room code: " + value;
    return false;
  }
  // Built from the normalised code, so only alphabet symbols and the dash reach the path.
  invite.path = "/room/" + invite.code;
  return true;
}

} // namespace platform::net
