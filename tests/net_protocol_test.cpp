// The checks every network message passes before it is used: type, sender,
// size and field ranges, the message rate, and the sealed messages.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/net/protocol.h"
#include "platform/net/secure.h"

namespace {

using namespace platform::net;

// Two ends of one connection, each with its key pair, and the password
// keys each side made.
struct Ends {
  Channel host;
  Channel peer;
};

Ends connect_ends(const Key& host_password, const Key& peer_password, const uint8_t* nonce) {
  const KeyPair host_keys = new_key_pair();
  const KeyPair peer_keys = new_key_pair();
  Ends ends;
  EXPECT_TRUE(make_channel(true, host_keys, peer_keys.public_key, host_password, nonce, NONCE_SIZE, ends.host));
  EXPECT_TRUE(make_channel(false, peer_keys, host_keys.public_key, peer_password, nonce, NONCE_SIZE, ends.peer));
  return ends;
}

TEST(NetSecrets, SealedMessagesOpenOnlyAtTheOtherEndOnceAndWhole) {
  ASSERT_TRUE(start_secrets());
  const uint8_t nonce[NONCE_SIZE] = {7};
  Ends ends = connect_ends(Key{}, Key{}, nonce);
  const std::vector<uint8_t> message = encode_direction(2, true);
  std::vector<uint8_t> sealed = seal(ends.peer, MSG_SEALED_PEER, message);
  EXPECT_EQ(sealed.size(), message.size() + SEAL_OVERHEAD);
  EXPECT_EQ(sealed[0], MSG_SEALED_PEER);
  std::vector<uint8_t> opened;
  // The sender itself cannot open it (the keys go one way each).
  Channel sender = ends.peer;
  EXPECT_FALSE(open_sealed(sender, sealed.data(), sealed.size(), opened));
  // Every byte counts: type, counter, text and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bent = sealed;
    bent[i] ^= 0x01;
    Channel host = ends.host;
    EXPECT_FALSE(open_sealed(host, bent.data(), bent.size(), opened));
    EXPECT_EQ(host.received, 0u); // a message that did not open changes nothing
  }
  ASSERT_TRUE(open_sealed(ends.host, sealed.data(), sealed.size(), opened));
  EXPECT_EQ(opened, message);
  // The same message again is a replay; the next one opens.
  EXPECT_FALSE(open_sealed(ends.host, sealed.data(), sealed.size(), opened));
  const std::vector<uint8_t> next = seal(ends.peer, MSG_SEALED_PEER, encode_direction(2, false));
  EXPECT_TRUE(open_sealed(ends.host, next.data(), next.size(), opened));
  // Both ways.
  const std::vector<uint8_t> back = seal(ends.host, MSG_SEALED_HOST, encode_welcome(1));
  EXPECT_TRUE(open_sealed(ends.peer, back.data(), back.size(), opened));
  EXPECT_EQ(opened, encode_welcome(1));
}

TEST(NetSecrets, TheSessionKeysHangOnThePasswordAndTheNonce) {
  ASSERT_TRUE(start_secrets());
  uint8_t salt[SALT_SIZE] = {1, 2, 3};
  uint8_t other_salt[SALT_SIZE] = {1, 2, 4};
  Key right, again, wrong, salted;
  ASSERT_TRUE(password_key("correct horse", salt, right));
  ASSERT_TRUE(password_key("correct horse", salt, again));
  ASSERT_TRUE(password_key("correct horsE", salt, wrong));
  ASSERT_TRUE(password_key("correct horse", other_salt, salted));
  EXPECT_EQ(right, again);
  EXPECT_NE(right, wrong);
  EXPECT_NE(right, salted);
  EXPECT_NE(right, Key{});
  const uint8_t nonce[NONCE_SIZE] = {9};
  struct Case {
    const char* name;
    Key peer_password;
    bool opens;
  };
  const Case cases[] = {
      {"the same password", right, true},
      {"a wrong password", wrong, false},
      {"the password with another salt", salted, false},
      {"no password", Key{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = connect_ends(right, c.peer_password, nonce);
    const std::vector<uint8_t> sealed = seal(ends.peer, MSG_SEALED_PEER, {MSG_AUTH});
    std::vector<uint8_t> opened;
    EXPECT_EQ(open_sealed(ends.host, sealed.data(), sealed.size(), opened), c.opens);
  }
  // A bad public key (all zero) makes no channel.
  Channel channel;
  EXPECT_FALSE(make_channel(true, new_key_pair(), Key{}, right, nonce, NONCE_SIZE, channel));
}

TEST(NetSecrets, SameBytes) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(same_bytes(a, a, 4));
  EXPECT_FALSE(same_bytes(a, b, 4));
  EXPECT_TRUE(same_bytes(a, b, 3));
}

struct CheckCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Sender sender;
  bool accepted;
};

TEST(NetProtocol, CheckMessageTypeSenderAndSize) {
  Hello hello;
  const std::vector<uint8_t> good_hello = encode_hello(hello);
  std::vector<uint8_t> long_hello = good_hello;
  long_hello.push_back(0);
  std::vector<uint8_t> short_hello(good_hello.begin(), good_hello.end() - 1);
  Challenge challenge;
  const CheckCase cases[] = {
      {"empty", {}, Sender::PEER, false},
      {"unknown type", {99, 0}, Sender::PEER, false},
      {"type zero", {0}, Sender::HOST, false},
      {"hello from a peer", good_hello, Sender::PEER, true},
      {"hello from the host", good_hello, Sender::HOST, false},
      {"hello one byte long", long_hello, Sender::PEER, false},
      {"hello one byte short", short_hello, Sender::PEER, false},
      {"direction", encode_direction(2, true), Sender::PEER, true},
      {"direction without its code", {MSG_DIRECTION}, Sender::PEER, false},
      {"direction from the host", encode_direction(0, false), Sender::HOST, false},
      {"challenge from the host", encode_challenge(challenge), Sender::HOST, true},
      {"challenge from a peer", encode_challenge(challenge), Sender::PEER, false},
      {"welcome from a peer", encode_welcome(1), Sender::PEER, false},
      {"progress", encode_position(MSG_PROGRESS, Position{5, 6}), Sender::HOST, true},
      {"stream too large", std::vector<uint8_t>(MAX_STREAM_SIZE + 1, MSG_STREAM), Sender::HOST, false},
      {"stream at the limit", std::vector<uint8_t>(MAX_STREAM_SIZE, MSG_STREAM), Sender::HOST, true},
      {"peer message beyond the limit", std::vector<uint8_t>(MAX_PEER_MESSAGE + 1, MSG_HELLO), Sender::PEER, false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const MessageRule* rule = check_message(c.bytes.data(), c.bytes.size(), c.sender, error);
    EXPECT_EQ(rule != nullptr, c.accepted) << error;
    EXPECT_EQ(error.empty(), c.accepted);
  }
}

TEST(NetProtocol, EveryPeerMessageFitsThePeerLimit) {
  for (const MessageRule& rule : MESSAGE_RULES) {
    SCOPED_TRACE(rule.name);
    if (rule.sender == Sender::PEER) {
      EXPECT_LE(rule.max_size, MAX_PEER_MESSAGE);
    }
    EXPECT_LE(rule.min_size, rule.max_size);
  }
}

TEST(NetProtocol, FieldsRoundTripAndRangesAreChecked) {
  std::string error;
  Challenge c;
  c.version = 7;
  c.rules = 0x1122334455667788ull;
  for (size_t i = 0; i < NONCE_SIZE; ++i) {
    c.nonce[i] = static_cast<uint8_t>(i * 13);
  }
  c.password = true;
  std::vector<uint8_t> bytes = encode_challenge(c);
  Challenge back;
  ASSERT_TRUE(decode_challenge(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.version, 7);
  EXPECT_EQ(back.rules, c.rules);
  EXPECT_EQ(0, std::memcmp(back.nonce, c.nonce, NONCE_SIZE));
  EXPECT_TRUE(back.password);
  bytes[31] = 2; // the password flag is 0 or 1
  EXPECT_FALSE(decode_challenge(bytes.data(), bytes.size(), back, error));
  bytes = encode_challenge(c);
  bytes[1] = 'X'; // not our protocol
  EXPECT_FALSE(decode_challenge(bytes.data(), bytes.size(), back, error));

  Hello h;
  h.role = Role::SPECTATOR;
  h.key[0] = 0xAB;
  bytes = encode_hello(h);
  Hello hb;
  ASSERT_TRUE(decode_hello(bytes.data(), bytes.size(), hb, error)) << error;
  EXPECT_EQ(hb.role, Role::SPECTATOR);
  EXPECT_EQ(hb.key[0], 0xAB);
  bytes[15] = 2; // no such role
  EXPECT_FALSE(decode_hello(bytes.data(), bytes.size(), hb, error));

  struct SmallCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  const SmallCase smalls[] = {
      {"direction up pressed", {MSG_DIRECTION, 4}, true},
      {"direction left released", {MSG_DIRECTION, 3}, true},
      {"direction code 8", {MSG_DIRECTION, 8}, false},
      {"direction code 255", {MSG_DIRECTION, 255}, false},
      {"welcome slot 3", {MSG_WELCOME, 3}, true},
      {"welcome slot 4", {MSG_WELCOME, 4}, false},
      {"welcome spectator", {MSG_WELCOME, SPECTATOR_SLOT}, true},
      {"players 2-4", {MSG_PLAYERS, 0x0E}, true},
      {"players beyond slot 4", {MSG_PLAYERS, 0x10}, false},
      {"refusal reason 0", {MSG_REFUSE, 0, 1, 0}, false},
      {"refusal reason 3", {MSG_REFUSE, 3, 1, 0}, true},
      {"refusal reason 9", {MSG_REFUSE, 9, 1, 0}, true},
      {"refusal reason 10", {MSG_REFUSE, 10, 1, 0}, true},
      {"refusal reason 13", {MSG_REFUSE, 13, 1, 0}, true},
      {"refusal reason 14", {MSG_REFUSE, 14, 1, 0}, false},
  };
  for (const SmallCase& s : smalls) {
    SCOPED_TRACE(s.name);
    bool ok = false;
    int direction = 0;
    bool down = false;
    uint8_t value = 0;
    Refusal reason;
    uint16_t version = 0;
    switch (s.bytes[0]) {
    case MSG_DIRECTION: ok = decode_direction(s.bytes.data(), s.bytes.size(), direction, down, error); break;
    case MSG_WELCOME: ok = decode_welcome(s.bytes.data(), s.bytes.size(), value, error); break;
    case MSG_PLAYERS: ok = decode_players(s.bytes.data(), s.bytes.size(), value, error); break;
    case MSG_REFUSE: ok = decode_refuse(s.bytes.data(), s.bytes.size(), reason, version, error); break;
    default: break;
    }
    EXPECT_EQ(ok, s.accepted);
  }
  int direction = -1;
  bool down = false;
  bytes = encode_direction(1, true);
  ASSERT_TRUE(decode_direction(bytes.data(), bytes.size(), direction, down, error));
  EXPECT_EQ(direction, 1);
  EXPECT_TRUE(down);
}

TEST(NetProtocol, RateLimitAllowsBurstThenRefillRate) {
  RateLimit limit;
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    accepted += take_message(limit, 0.0) ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int>(RateLimit::BURST));
  // A second later, RATE more.
  accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    accepted += take_message(limit, 1000.0) ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int>(RateLimit::RATE));
  // A steady player well under the rate is never refused.
  RateLimit steady;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(take_message(steady, i * 25.0)) << i;
  }
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  Options::Mode mode;
  uint16_t port;
  std::string host;
  std::vector<std::string> left; // what stays for the other parsers
};

TEST(NetOptions, TakeArgs) {
  const ArgsCase cases[] = {
      {"none", {"--seed", "3"}, true, Options::Mode::OFF, DEFAULT_PORT, "", {"--seed", "3"}},
      {"host default port", {"--host"}, true, Options::Mode::HOST, DEFAULT_PORT, "", {}},
      {"host with port", {"--host", "4000", "--seed", "1"}, true, Options::Mode::HOST, 4000, "", {"--seed", "1"}},
      {"host then an option", {"--host", "--max-ms", "9"}, true, Options::Mode::HOST, DEFAULT_PORT, "",
       {"--max-ms", "9"}},
      {"host port 0", {"--host", "0"}, false, Options::Mode::OFF, 0, "", {}},
      {"host port too large", {"--host", "65536"}, false, Options::Mode::OFF, 0, "", {}},
      {"host port not a number", {"--host", "80x"}, false, Options::Mode::OFF, 0, "", {}},
      {"join", {"--join", "127.0.0.1"}, true, Options::Mode::JOIN, DEFAULT_PORT, "127.0.0.1", {}},
      {"join with port", {"--join", "localhost:4001"}, true, Options::Mode::JOIN, 4001, "localhost", {}},
      {"join without host", {"--join"}, false, Options::Mode::OFF, 0, "", {}},
      {"join a strange name", {"--join", "a;b"}, false, Options::Mode::OFF, 0, "", {}},
      {"join with bad port", {"--join", "h:x"}, false, Options::Mode::OFF, 0, "", {}},
      {"host and join", {"--host", "--join", "h"}, false, Options::Mode::OFF, 0, "", {}},
      {"watch without join", {"--watch"}, false, Options::Mode::OFF, 0, "", {}},
      {"password without a role", {"--password", "x"}, false, Options::Mode::OFF, 0, "", {}},
      {"password without a word", {"--host", "--password"}, false, Options::Mode::OFF, 0, "", {}},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> all = {"prog"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(all.size());
    Options options;
    std::string error;
    const bool ok = take_args(argc, argv.data(), options, error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.host, c.host);
    std::vector<std::string> left;
    for (int i = 1; i < argc; ++i) {
      left.push_back(argv[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST(NetOptions, PasswordIsWipedFromTheCommandLine) {
  std::string prog = "prog", host = "--host", flag = "--password", word = "hunter2";
  char* argv[] = {&prog[0], &host[0], &flag[0], &word[0], nullptr};
  int argc = 4;
  Options options;
  std::string error;
  ASSERT_TRUE(take_args(argc, argv, options, error)) << error;
  EXPECT_TRUE(options.password);
  EXPECT_EQ(options.secret, "hunter2"); // kept in memory only, for the handshake
  EXPECT_EQ(std::string(word.c_str()), ""); // every byte overwritten
  EXPECT_EQ(argc, 1);
}

} // namespace
