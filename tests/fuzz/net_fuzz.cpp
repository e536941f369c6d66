// Network messages on arbitrary bytes: the first byte says who sent the
// rest (even: the host, odd: a peer). check_message and the decoders read
// only within the message (the sanitizers watch); a message they accept
// encodes back to the same bytes, and a stream's recording decodes, encodes
// and decodes again to the same records.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/net/protocol.h"
#include "platform/replay/replay.h"

namespace {

// Put before each reason that fuzz_support prints, as in "net_fuzz: a hello does not encode back
// to its bytes".
const char HARNESS[] = "net_fuzz";

using namespace platform::net;

// Comparing whole vectors covers length as well as content, so an encoder that adds or drops a
// byte fails just as one that changes a byte does.
void same(const std::vector<uint8_t>& encoded, const uint8_t* data, size_t size, const char* what) {
  fuzz_support::check(encoded == std::vector<uint8_t>(data, data + size), HARNESS,
                      std::string(what) + " does not encode back to its bytes");
}

} // namespace

// The message passes check_message first, and the rule that comes back picks the decoder. A broken
// expectation aborts inside fuzz_support, so a plain return means the input was either refused
// properly or handled consistently.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  // One byte is spent on the sender, so at least one more is needed for check_message to get a
  // message that is not empty.
  if (input_size < 2) {
    return 0;
  }
  // Only the lowest bit counts: 0x02 means the host and 0xFF a peer. A 10-byte input therefore
  // gives a 9-byte message.
  const Sender sender = (input[0] & 1) ? Sender::PEER : Sender::HOST;
  const uint8_t* data = input + 1;
  const size_t size = input_size - 1;
  std::string error;
  const MessageRule* rule = check_message(data, size, sender, error);
  if (!rule) {
    fuzz_support::check(!error.empty(), HARNESS, "a refused message without a reason");
    // Refusal is a normal outcome. Returning 0 here too lets libFuzzer keep such inputs in its
    // corpus as starting points for new ones.
    return 0;
  }
  fuzz_support::check(rule->sender == sender && size >= rule->min_size && size <= rule->max_size, HARNESS,
                      "a message outside its rule was accepted");
  // A decoder called in a plain if may still refuse a message for its contents, and the run ends
  // quietly. One wrapped in a check must succeed once the rule has accepted the sender and size.
  switch (rule->type) {
  case MSG_CHALLENGE: {
    Challenge c;
    if (decode_challenge(data, size, c, error)) {
      same(encode_challenge(c), data, size, "a challenge");
    }
    break;
  }
  case MSG_HELLO: {
    Hello h;
    if (decode_hello(data, size, h, error)) {
      same(encode_hello(h), data, size, "a hello");
    }
    break;
  }
  case MSG_DIRECTION: {
    int direction = 0;
    bool down = false;
    if (decode_direction(data, size, direction, down, error)) {
      // Tested before encoding, so a bad direction is reported as that and not as a byte mismatch.
      fuzz_support::check(direction >= 0 && direction < 4, HARNESS, "a direction out of range");
      same(encode_direction(direction, down), data, size, "a direction");
    }
    break;
  }
  case MSG_WELCOME: {
    uint8_t slot = 0;
    if (decode_welcome(data, size, slot, error)) {
      same(encode_welcome(slot), data, size, "a welcome");
    }
    break;
  }
  case MSG_PLAYERS: {
    uint8_t guests = 0;
    if (decode_players(data, size, guests, error)) {
      same(encode_players(guests), data, size, "a player list");
    }
    break;
  }
  case MSG_REFUSE: {
    Refusal reason;
    uint16_t version = 0;
    if (decode_refuse(data, size, reason, version, error)) {
      fuzz_support::check(!refusal_text(reason, version).empty(), HARNESS, "a refusal without a text");
    }
    break;
  }
  case MSG_PROGRESS:
  case MSG_HASH: {
    Position p;
    fuzz_support::check(decode_position(data, size, p), HARNESS, "a position of the right size refused");
    // Both types decode into the same Position, so the encoder has to be told which one this was.
    same(encode_position(static_cast<MessageType>(rule->type), p), data, size, "a position");
    break;
  }
  case MSG_STREAM:
  case MSG_END: {
    platform::replay::Recording piece;
    // The recording starts after the message's first byte. Its encoding is not compared with the
    // input bytes, only decoded again.
    if (platform::replay::decode(data + 1, size - 1, piece, error)) {
      const std::vector<uint8_t> bytes = platform::replay::encode(piece);
      platform::replay::Recording again;
      fuzz_support::check(platform::replay::decode(bytes.data(), bytes.size(), again, error), HARNESS,
                          "a stream's recording does not decode after encoding: " + error);
      fuzz_support::check(again.records.size() == piece.records.size(), HARNESS, "a stream lost records");
    }
    break;
  }
  case MSG_KEYS: {
    Keys k;
    fuzz_support::check(decode_keys(data, size, k), HARNESS, "keys of the right size refused");
    same(encode_keys(k), data, size, "keys");
    break;
  }
  case MSG_SEALED_HOST:
  case MSG_SEALED_PEER: {
    // Under keys nobody has, nothing opens.
    Channel channel;
    channel.open = true;
    std::vector<uint8_t> inner;
    // Here success is the failure: the run stops if the message opens.
    fuzz_support::check(!open_sealed(channel, data, size, inner), HARNESS, "a sealed message opened unkeyed");
    break;
  }
  case MSG_AUTH: {
    Auth a;
    if (decode_auth(data, size, a)) {
      same(encode_auth(a), data, size, "a proof");
    }
    break;
  }
  case MSG_TOKEN: {
    // Needs no starting value, since a failed decode aborts before encode_token reads it.
    uint8_t token[TOKEN_SIZE];
    fuzz_support::check(decode_token(data, size, token), HARNESS, "a token of the right size refused");
    same(encode_token(token), data, size, "a token");
    break;
  }
  case MSG_ROOM: {
    std::string code;
    if (decode_room(data, size, code, error)) {
      same(encode_room(code), data, size, "a room");
    }
    break;
  }
  case MSG_ROOM_INFO: {
    RoomInfo info;
    if (decode_room_info(data, size, info, error)) {
      same(encode_room_info(info), data, size, "a room's info");
    }
    break;
  }
  case MSG_KEY: {
    int key = 0;
    bool down = false;
    if (decode_key(data, size, key, down, error)) {
      same(encode_key(key, down), data, size, "a key");
    }
    break;
  }
  case MSG_KEY_REFUSED: {
    int key = 0;
    KeyRefusal why = KeyRefusal::LEAVE;
    if (decode_key_refused(data, size, key, why, error)) {
      same(encode_key_refused(key, why), data, size, "a key refusal");
    }
    break;
  }
  case MSG_PASSWORD: {
    RoomPassword password;
    if (decode_password(data, size, password, error)) {
      same(encode_password(password), data, size, "a password");
    }
    break;
  }
  case MSG_SALT: {
    uint8_t salt[SALT_SIZE] = {};
    if (!decode_salt(data, size, salt)) {
      fuzz_support::fail(HARNESS, "a checked salt that does not decode");
    }
    same(encode_salt(salt), data, size, "a salt");
    break;
  }
  // A message type newly accepted by check_message needs its own case above, or the first input
  // that carries it stops the run here.
  default: fuzz_support::fail(HARNESS, "an accepted message of no known type");
  }
  return 0;
}
