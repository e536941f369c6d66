// The checks every network message passes before it is used: type, sender,
// size and field ranges, the message rate, and the sealed messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/command_line.h"
#include "platform/net/net.h"
#include "platform/net/protocol.h"
#include "platform/net/room_channel.h"
#include "platform/net/secure.h"

namespace {

using namespace platform::net;

// Two ends of one connection, each with its key pair, and the password
// keys each side made.
struct Ends {
  // Opening a message moves this end's received counter on, so a test that expects a failure works
  // on a copy and keeps this one for the real opening.
  Channel host;
  Channel peer;
};

// Each end gets its own full key pair but just the public key of the other, and both get the same
// nonce. The flag is true at the host's end. The two password keys may differ: make_channel is
// still expected to succeed, and the mismatch shows later, when a sealed message fails to open.
// EXPECT is used because ASSERT returns without a value and so does not compile in a function that
// returns one.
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
  // Just the first byte is 7, the rest are zero. Both ends must be given the same nonce bytes, and
  // connect_ends sees to that by passing one pointer to both.
  const uint8_t nonce[NONCE_SIZE] = {7};
  Ends ends = connect_ends(Key{}, Key{}, nonce);
  const std::vector<uint8_t> message = encode_direction(2, true);
  std::vector<uint8_t> sealed = seal(ends.peer, MSG_SEALED_PEER, message);
  // Sealing adds a fixed number of bytes whatever the length of the text, and the type stays
  // readable in byte 0, so a receiver can tell a sealed message before opening it.
  EXPECT_EQ(sealed.size(), message.size() + SEAL_OVERHEAD);
  EXPECT_EQ(sealed[0], MSG_SEALED_PEER);
  std::vector<uint8_t> opened;
  // The sender itself cannot open it (the keys go one way each).
  Channel sender = ends.peer;
  // The attempt runs on a copy, so ends.peer keeps its state for sealing the next message and for
  // opening the host's answer further down.
  EXPECT_FALSE(open_sealed(sender, sealed.data(), sealed.size(), opened));
  // Every byte counts: type, counter, text and tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bent = sealed;
    // One bit is flipped in one byte per turn, and the loop goes through the whole message. Byte 0
    // counts as well: although the type is readable, changing it must make the opening fail.
    bent[i] ^= 0x01;
    // A new copy per turn starts from a host that has received nothing, so one turn cannot
    // influence the next and ends.host still has its first message to open after the loop.
    Channel host = ends.host;
    EXPECT_FALSE(open_sealed(host, bent.data(), bent.size(), opened));
    EXPECT_EQ(host.received, 0u); // a message that did not open changes nothing
  }
  // The first change to ends.host itself. It must come after the loop of bent messages and before
  // the replay check, which relies on this message having been counted.
  ASSERT_TRUE(open_sealed(ends.host, sealed.data(), sealed.size(), opened));
  EXPECT_EQ(opened, message);
  // The same message again is a replay; the next one opens.
  EXPECT_FALSE(open_sealed(ends.host, sealed.data(), sealed.size(), opened));
  // Sealed after the refused replay, so this also shows that a refused message leaves the channel
  // able to open the following one.
  const std::vector<uint8_t> next = seal(ends.peer, MSG_SEALED_PEER, encode_direction(2, false));
  EXPECT_TRUE(open_sealed(ends.host, next.data(), next.size(), opened));
  // Both ways.
  const std::vector<uint8_t> back = seal(ends.host, MSG_SEALED_HOST, encode_welcome(1));
  // The host seals with its own message type, and the peer's end opens it although that end has so
  // far just sent: sending does not use up what it needs for receiving.
  EXPECT_TRUE(open_sealed(ends.peer, back.data(), back.size(), opened));
  EXPECT_EQ(opened, encode_welcome(1));
}

TEST(NetSecrets, TheSessionKeysHangOnThePasswordAndTheNonce) {
  ASSERT_TRUE(start_secrets());
  uint8_t salt[SALT_SIZE] = {1, 2, 3};
  // Differs from the first salt in one byte (4 instead of 3), the smallest kind of difference that
  // must still give another key.
  uint8_t other_salt[SALT_SIZE] = {1, 2, 4};
  Key right, again, wrong, salted;
  ASSERT_TRUE(password_key("correct horse", salt, right));
  ASSERT_TRUE(password_key("correct horse", salt, again));
  // Just the case of the last letter changes, so a derivation that ignored case or cut off the end
  // of the password would be caught by the comparison below.
  ASSERT_TRUE(password_key("correct horsE", salt, wrong));
  ASSERT_TRUE(password_key("correct horse", other_salt, salted));
  // The same password and salt must give the same key on each call, or two ends that derive it
  // separately could never agree.
  EXPECT_EQ(right, again);
  EXPECT_NE(right, wrong);
  EXPECT_NE(right, salted);
  EXPECT_NE(right, Key{});
  const uint8_t nonce[NONCE_SIZE] = {9};
  // One peer trying to reach a host that holds the right key; opens says whether the host can open
  // what that peer seals.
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
    // The host's key stays the same in each row and just the peer's varies. A new connection per
    // row also means new key pairs, so no counter or key carries over.
    Ends ends = connect_ends(right, c.peer_password, nonce);
    // Sealing gives the peer no sign that its password is wrong. The failure appears at the host,
    // which is why the result of open_sealed is what gets compared.
    const std::vector<uint8_t> sealed = seal(ends.peer, MSG_SEALED_PEER, {MSG_AUTH});
    std::vector<uint8_t> opened;
    EXPECT_EQ(open_sealed(ends.host, sealed.data(), sealed.size(), opened), c.opens);
  }
  // A bad public key (all zero) makes no channel.
  Channel channel;
  EXPECT_FALSE(make_channel(true, new_key_pair(), Key{}, right, nonce, NONCE_SIZE, channel));
}

// A room's proof holds only for the key, the room's code and the nonce it
// was made for.
TEST(NetSecrets, ARoomsProofHoldsForItsKeyRoomAndNonceOnly) {
  ASSERT_TRUE(start_secrets());
  const uint8_t salt[SALT_SIZE] = {7};
  Key key, wrong;
  ASSERT_TRUE(password_key("sesame", salt, key));
  ASSERT_TRUE(password_key("sesamE", salt, wrong));
  const uint8_t nonce[NONCE_SIZE] = {1, 2, 3};
  uint8_t other_nonce[NONCE_SIZE] = {1, 2, 3};
  // The last byte is changed from 0 to 1 while the first three stay equal, so a proof that covered
  // just the start of the nonce would wrongly hold in the row for another nonce.
  other_nonce[NONCE_SIZE - 1] = 1;
  const Key proof = room_proof(key, "ABCDE12345", nonce, NONCE_SIZE);
  // The proof is handed to the other side, so it must not be the key itself. The last row below
  // checks the reverse: presenting the key as a proof is refused too.
  EXPECT_NE(proof, key);
  struct Case {
    const char* name;
    Key proof;
    bool holds;
  };
  Key flipped = proof;
  // The change is far into the proof, so a comparison that looked at just the first bytes would
  // miss it.
  flipped[31] ^= 1;
  const Case cases[] = {
      {"its own", proof, true},
      {"another password's", room_proof(wrong, "ABCDE12345", nonce, NONCE_SIZE), false},
      {"another room's", room_proof(key, "ABCDE12346", nonce, NONCE_SIZE), false},
      {"another nonce's", room_proof(key, "ABCDE12345", other_nonce, NONCE_SIZE), false},
      {"one bit off", flipped, false},
      {"the key itself", key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Key, room code and nonce are fixed here and just the presented proof varies. Each refused
    // row was therefore made from one wrong input or altered afterwards.
    EXPECT_EQ(room_proof_ok(c.proof, key, "ABCDE12345", nonce, NONCE_SIZE), c.holds);
  }
}

TEST(NetSecrets, SameBytes) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(same_bytes(a, a, 4));
  EXPECT_FALSE(same_bytes(a, b, 4));
  // The arrays first differ at index 3, so a length of 3 leaves that byte out and they count as
  // equal.
  EXPECT_TRUE(same_bytes(a, b, 3));
}

// One row for check_message: the raw bytes, the end they are taken to come from, and whether a
// rule should accept them.
struct CheckCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Sender sender;
  bool accepted;
};

// check_message gives back the rule that fits, or null with a reason in error. It judges type,
// sender and size, not the fields: a stream made of nothing but its type byte repeated still
// passes at the size limit. Field ranges are left to the decode functions, tested further down.
TEST(NetProtocol, CheckMessageTypeSenderAndSize) {
  Hello hello;
  const std::vector<uint8_t> good_hello = encode_hello(hello);
  std::vector<uint8_t> long_hello = good_hello;
  // A hello has one exact size. One byte more or one byte less must be refused, so a decoder that
  // runs afterwards can rely on its fixed offsets.
  long_hello.push_back(0);
  std::vector<uint8_t> short_hello(good_hello.begin(), good_hello.end() - 1);
  Challenge challenge;
  // Many rows come in pairs that differ in one thing, such as the same bytes from the other sender
  // or a size one past the limit. Where a vector is filled with a type value, its first byte is
  // the type and the rest is padding. A full password message is type, kind and key, 2 + KEY_SIZE
  // bytes, so 1 + KEY_SIZE is one short.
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
      {"key refusal from the host", encode_key_refused(1, KeyRefusal::LEAVE), Sender::HOST, true},
      {"key refusal from a peer", encode_key_refused(1, KeyRefusal::LEAVE), Sender::PEER, false},
      {"challenge from the host", encode_challenge(challenge), Sender::HOST, true},
      {"challenge from a peer", encode_challenge(challenge), Sender::PEER, false},
      {"welcome from a peer", encode_welcome(1), Sender::PEER, false},
      {"progress", encode_position(MSG_PROGRESS, Position{5, 6}), Sender::HOST, true},
      {"stream too large", std::vector<uint8_t>(MAX_STREAM_SIZE + 1, MSG_STREAM), Sender::HOST, false},
      {"stream at the limit", std::vector<uint8_t>(MAX_STREAM_SIZE, MSG_STREAM), Sender::HOST, true},
      {"peer message beyond the limit", std::vector<uint8_t>(MAX_PEER_MESSAGE + 1, MSG_HELLO), Sender::PEER, false},
      {"password from a peer", encode_password({}), Sender::PEER, true},
      {"password from the host", encode_password({}), Sender::HOST, false},
      {"password one byte short", std::vector<uint8_t>(1 + KEY_SIZE, MSG_PASSWORD), Sender::PEER, false},
      {"salt from the host", encode_salt(std::vector<uint8_t>(SALT_SIZE, 5).data()), Sender::HOST, true},
      {"salt from a peer", encode_salt(std::vector<uint8_t>(SALT_SIZE, 5).data()), Sender::PEER, false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // For the empty row data() may be null, so the size has to be looked at before the type byte
    // is read.
    const MessageRule* rule = check_message(c.bytes.data(), c.bytes.size(), c.sender, error);
    EXPECT_EQ(rule != nullptr, c.accepted) << error;
    // The error text and the returned rule must agree: text exactly when there is no rule. The
    // string is new for each row, so no text is left over from the row before.
    EXPECT_EQ(error.empty(), c.accepted);
  }
}

TEST(NetProtocol, EveryPeerMessageFitsThePeerLimit) {
  for (const MessageRule& rule : MESSAGE_RULES) {
    SCOPED_TRACE(rule.name);
    // Just the peers' rules are held to this limit; the host's stream has a limit of its own,
    // MAX_STREAM_SIZE. A peer rule with a larger max_size would contradict the general limit for
    // peers.
    if (rule.sender == Sender::PEER) {
      EXPECT_LE(rule.max_size, MAX_PEER_MESSAGE);
    }
    // With the minimum above the maximum no size could satisfy the rule, and that message type
    // could never be received.
    EXPECT_LE(rule.min_size, rule.max_size);
  }
}

// Starts from a valid proof message and overwrites byte 1, where the kind sits, so a refusal can
// come from nothing but the kind. It lets a case carry values such as 0 and 3 that a normal
// message does not have.
std::vector<uint8_t> password_of_kind(uint8_t kind) {
  std::vector<uint8_t> bytes = encode_password({PasswordKind::PROOF, Key{9}});
  bytes[1] = kind;
  return bytes;
}

TEST(NetProtocol, FieldsRoundTripAndRangesAreChecked) {
  std::string error;
  Challenge c;
  c.version = 7;
  // The eight bytes all differ, from 0x11 to 0x88, so a swapped, repeated or dropped byte changes
  // the value that comes back.
  c.rules = 0x1122334455667788ull;
  for (size_t i = 0; i < NONCE_SIZE; ++i) {
    // The values step by 13 (0, 13, 26 and so on), so neighbours differ and a nonce copied one
    // place off does not compare equal.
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
  // 31 is the flag's place in the encoded bytes. A field added or resized in front of it moves the
  // flag, and this index has to move with it.
  bytes[31] = 2; // the password flag is 0 or 1
  EXPECT_FALSE(decode_challenge(bytes.data(), bytes.size(), back, error));
  // Encoded anew to undo the flag change, so the bad byte 1 is the one thing wrong in the next
  // check.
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
  // 15 is the role's place in an encoded hello and, like the flag's index above, depends on the
  // fields before it.
  bytes[15] = 2; // no such role
  EXPECT_FALSE(decode_hello(bytes.data(), bytes.size(), hb, error));

  struct SmallCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  // The rows sit on both sides of each limit. Players is a bit mask: 0x0E is 8 + 4 + 2, bits 1 to
  // 3 for slots 2 to 4, while 0x10 is bit 4, a fifth slot. Welcome takes slot 3 but not 4, with
  // SPECTATOR_SLOT as the exception. A refusal is its reason and a two-byte version, and reasons
  // end at 13.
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
      {"key refusal: Esc leaves", {MSG_KEY_REFUSED, 1, 1}, true},
      {"key refusal: not the owner", {MSG_KEY_REFUSED, 2, 2}, true},
      {"key refusal of no key", {MSG_KEY_REFUSED, 0, 1}, false},
      {"key refusal without a reason", {MSG_KEY_REFUSED, 1, 0}, false},
      {"key refusal for reason 3", {MSG_KEY_REFUSED, 1, 3}, false},
      {"a password's key", encode_password({PasswordKind::KEY, Key{9}}), true},
      {"a password's proof", encode_password({PasswordKind::PROOF, Key{9}}), true},
      {"a password of kind 0", password_of_kind(0), false},
      {"a password of kind 3", password_of_kind(3), false},
  };
  for (const SmallCase& s : smalls) {
    SCOPED_TRACE(s.name);
    // The results are declared anew for each row, so a value decoded for one row cannot make a
    // later one pass.
    bool ok = false;
    int direction = 0;
    bool down = false;
    uint8_t value = 0;
    Refusal reason;
    uint16_t version = 0;
    // The type byte picks the decoder, as each type has its own result values. A new type in the
    // table needs its own case: without one ok stays false, and a row marked as accepted fails.
    switch (s.bytes[0]) {
    case MSG_DIRECTION: ok = decode_direction(s.bytes.data(), s.bytes.size(), direction, down, error); break;
    case MSG_WELCOME: ok = decode_welcome(s.bytes.data(), s.bytes.size(), value, error); break;
    case MSG_PLAYERS: ok = decode_players(s.bytes.data(), s.bytes.size(), value, error); break;
    case MSG_REFUSE: ok = decode_refuse(s.bytes.data(), s.bytes.size(), reason, version, error); break;
    case MSG_KEY_REFUSED: {
      int key = 0;
      KeyRefusal why;
      ok = decode_key_refused(s.bytes.data(), s.bytes.size(), key, why, error);
      // The values are compared just when decoding succeeded; after a refusal why may never have
      // been set.
      EXPECT_TRUE(!ok || (key == s.bytes[1] && static_cast<uint8_t>(why) == s.bytes[2]));
      break;
    }
    case MSG_PASSWORD: {
      RoomPassword password;
      ok = decode_password(s.bytes.data(), s.bytes.size(), password, error);
      // Encoding the decoded password again must give the same bytes, which covers the kind as
      // well as the key. Key{9} matches what both accepted rows were built with.
      EXPECT_TRUE(!ok || (encode_password(password) == s.bytes && password.bytes == Key{9}));
      break;
    }
    default: break;
    }
    EXPECT_EQ(ok, s.accepted);
  }
  // Starts at -1 and false, values that the message does not carry, so the checks below pass only
  // if the decoder wrote both results.
  int direction = -1;
  bool down = false;
  bytes = encode_direction(1, true);
  ASSERT_TRUE(decode_direction(bytes.data(), bytes.size(), direction, down, error));
  EXPECT_EQ(direction, 1);
  EXPECT_TRUE(down);
}

// The room's channel: one message to several clients goes as one packet;
// a packet whose count of connections is zero, too large or longer than
// the packet is refused (the server ends a room that sends one).
TEST(NetProtocol, ChannelPacketsToOneOrManyConnections) {
  using platform::net::ChannelKind;
  using platform::net::ChannelPacket;
  const std::vector<uint8_t> message = {4, 1, 2, 3};
  // 300000 does not fit in 16 bits, so a connection number that was cut short would come back
  // different. It stands in the middle to show that its neighbours are not disturbed either.
  const std::vector<uint8_t> many = platform::net::channel_fanout_packet({7, 300000, 9}, message.data(), message.size());
  ChannelPacket packet;
  ASSERT_TRUE(platform::net::parse_channel_packet(many.data(), many.size(), packet));
  EXPECT_EQ(packet.kind, ChannelKind::DATA_MANY);
  // For DATA_MANY this field holds how many connections are named, not a connection's number. It
  // is asserted because the three reads below would go past the list if the count were smaller.
  ASSERT_EQ(packet.connection, 3u);
  EXPECT_EQ(platform::net::channel_fanout_connection(packet, 0), 7u);
  EXPECT_EQ(platform::net::channel_fanout_connection(packet, 1), 300000u);
  EXPECT_EQ(platform::net::channel_fanout_connection(packet, 2), 9u);
  // payload and size cover just the message, without the list of connections in front of it.
  EXPECT_EQ(std::vector<uint8_t>(packet.payload, packet.payload + packet.size), message);
  const std::vector<uint8_t> one = platform::net::channel_packet(ChannelKind::DATA, 42, message.data(), message.size());
  // The same packet object is used again, so parsing must replace the kind, connection and payload
  // left from the packet to many.
  ASSERT_TRUE(platform::net::parse_channel_packet(one.data(), one.size(), packet));
  EXPECT_EQ(packet.kind, ChannelKind::DATA);
  EXPECT_EQ(packet.connection, 42u);
  EXPECT_EQ(std::vector<uint8_t>(packet.payload, packet.payload + packet.size), message);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // A packet starts with its kind and four more bytes, so four bytes in all are too few. Read low
  // byte first, the count in the fourth row is 2, which needs 8 bytes of connection numbers where
  // just 4 follow. In the last row 0x01, 0x01 is 1 + 256 = 257.
  const Case refused[] = {
      {"too short", {2, 0, 0, 0}},
      {"an unknown kind", {9, 0, 0, 0, 0}},
      {"no connections", {4, 0, 0, 0, 0}},
      {"more connections than the packet holds", {4, 2, 0, 0, 0, 1, 0, 0, 0}},
      {"more connections than one packet may name", {4, 0x01, 0x01, 0, 0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::net::parse_channel_packet(c.bytes.data(), c.bytes.size(), packet));
  }
}

TEST(NetProtocol, RateLimitAllowsBurstThenRefillRate) {
  RateLimit limit;
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    // All the calls carry the same time, so nothing is refilled between them and exactly the burst
    // gets through. The loop must ask more often than BURST allows, or the limit would not be
    // reached.
    accepted += take_message(limit, 0.0) ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int>(RateLimit::BURST));
  // A second later, RATE more.
  accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    // The time is in milliseconds. The first loop used up the burst, so what passes here is what
    // one second gave back, and again the time stands still during the loop.
    accepted += take_message(limit, 1000.0) ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int>(RateLimit::RATE));
  // A steady player well under the rate is never refused.
  RateLimit steady;
  for (int i = 0; i < 10000; ++i) {
    // One message every 25 ms is 40 a second. Over 10000 messages, about 250 seconds, even a small
    // shortfall in the refill would use up the burst and show as a refusal.
    ASSERT_TRUE(take_message(steady, i * 25.0)) << i;
  }
}

// The network options given one by one as a command line gives them (value
// nullptr: none), then checked together.
struct Given {
  const char* option;
  const char* value;
};

// Takes the options in the order given and stops at the first one refused, leaving its message in
// error. Checks that need the whole set, such as an option that goes with another, have their turn
// in end_options, which also fills in options.
bool read_options(const std::vector<Given>& given, Options& options, std::string& error) {
  using Take = bool (*)(OptionReading&, const char*, std::string&);
  // The names have no dashes, as in the Given rows. The take functions share one signature, so a
  // table of plain function pointers is enough.
  const std::pair<std::string, Take> TAKES[] = {{"host", take_host},         {"join", take_join},
                                                {"new-room", take_new_room}, {"room", take_room},
                                                {"watch", take_watch},       {"password", take_password}};
  OptionReading reading;
  for (const Given& g : given) {
    for (const auto& [name, take] : TAKES) {
      // A name that is not in TAKES matches nothing and is passed over, so a new option needs its
      // entry there before a case can test it.
      if (name == g.option && !take(reading, g.value, error)) {
        return false;
      }
    }
  }
  return end_options(reading, options, error);
}

TEST(NetOptions, EachOptionsValueAndTheirCombinations) {
  // One byte over the limit, 257 where the message names 256. Both long strings are declared
  // before the table because its rows keep their c_str() pointers, which must stay valid until the
  // loop ends.
  const std::string long_password(MAX_PASSWORD + 1, 'x');
  const std::string long_room_password(MAX_ROOM_PASSWORD + 1, 'x');
  // The fields after error are compared just for rows that expect no error; in the others they are
  // fillers.
  struct Case {
    const char* name;
    std::vector<Given> given;
    std::string error; // "" for none
    Options::Mode mode;
    uint16_t port;
    std::string host;
    std::string room;
  };
  const Options::Mode OFF = Options::Mode::OFF, HOST = Options::Mode::HOST, JOIN = Options::Mode::JOIN;
  // Where two options clash as the second is given, the message names the later one first, so both
  // orders have a row. Port 65536 is there because it would become 0 if cut to 16 bits. Room codes
  // come back in capitals: abcde-fghjk becomes ABCDE-FGHJK.
  const Case cases[] = {
      {"none", {}, "", OFF, DEFAULT_PORT, "", ""},
      {"host on the default port", {{"host", nullptr}}, "", HOST, DEFAULT_PORT, "", ""},
      {"host on a port", {{"host", "4000"}}, "", HOST, 4000, "", ""},
      {"host port 0", {{"host", "0"}}, "--host takes a port number 1-65535, not 0", OFF, 0, "", ""},
      {"host port too large", {{"host", "65536"}}, "--host takes a port number 1-65535, not 65536", OFF, 0, "", ""},
      {"host port not a number", {{"host", "80x"}}, "--host takes a port number 1-65535, not 80x", OFF, 0, "", ""},
      {"host port empty", {{"host", ""}}, "--host takes a port number 1-65535, not ", OFF, 0, "", ""},
      {"host twice", {{"host", nullptr}, {"host", "4000"}}, "--host is given twice", OFF, 0, "", ""},
      {"join", {{"join", "127.0.0.1"}}, "", JOIN, DEFAULT_PORT, "127.0.0.1", ""},
      {"join with a port", {{"join", "localhost:4001"}}, "", JOIN, 4001, "localhost", ""},
      {"join an invite link", {{"join", "http://127.0.0.1:8080/?room=abcde-fghjk"}}, "", JOIN, 8080, "127.0.0.1",
       "ABCDE-FGHJK"},
      {"join a bad invite link", {{"join", "http://127.0.0.1:8080/"}},
       "the invite link names no room (?room=CODE): http://127.0.0.1:8080/", OFF, 0, "", ""},
      {"join nothing", {{"join", ""}}, "missing HOST[:PORT] after --join", OFF, 0, "", ""},
      {"join a strange name", {{"join", "a;b"}}, "--join takes a host name or IPv4 address, not a;b", OFF, 0, "", ""},
      {"join with a bad port", {{"join", "h:x"}}, "--join takes HOST[:PORT] with a port number 1-65535, not h:x", OFF,
       0, "", ""},
      {"join an IPv6 address", {{"join", "::1"}},
       "--join takes a host name or IPv4 address, not the IPv6 address ::1: network play goes over ENet 1.3, which "
       "speaks IPv4 only",
       OFF, 0, "", ""},
      {"join twice", {{"join", "a"}, {"join", "b"}}, "--join is given twice", OFF, 0, "", ""},
      {"a new room", {{"new-room", "http://127.0.0.1:8080/"}}, "", JOIN, 8080, "127.0.0.1", NEW_ROOM},
      {"a new room, then join", {{"new-room", "http://h:1/"}, {"join", "h"}}, "--join cannot be used with --new-room",
       OFF, 0, "", ""},
      {"join, then a new room", {{"join", "h"}, {"new-room", "http://h:1/"}}, "--new-room cannot be used with --join",
       OFF, 0, "", ""},
      {"two new rooms", {{"new-room", "http://h:1/"}, {"new-room", "http://h:2/"}}, "--new-room is given twice", OFF,
       0, "", ""},
      {"a new room at no URL", {{"new-room", "h:1"}},
       "an invite link starts with http:// or https://, not h:1", OFF, 0, "", ""},
      {"a room's process", {{"room", "abcde-fghjk"}}, "", HOST, DEFAULT_PORT, "", "ABCDE-FGHJK"},
      {"a room's bad code", {{"room", "!!"}}, "--room takes a room code, not !!", OFF, 0, "", ""},
      {"a room twice", {{"room", "abcdefghjk"}, {"room", "abcdefghjk"}}, "--room is given twice", OFF, 0, "", ""},
      {"host, then a room", {{"host", nullptr}, {"room", "abcdefghjk"}}, "--room cannot be used with --host", OFF, 0,
       "", ""},
      {"a room, then host", {{"room", "abcdefghjk"}, {"host", nullptr}}, "--host cannot be used with --room", OFF, 0,
       "", ""},
      {"host and join", {{"host", nullptr}, {"join", "h"}}, "--host and --join cannot be used together", OFF, 0, "",
       ""},
      {"watch as a host", {{"host", nullptr}, {"watch", nullptr}}, "--watch goes with --join", OFF, 0, "", ""},
      {"watch alone", {{"watch", nullptr}}, "--watch goes with --join", OFF, 0, "", ""},
      {"a password alone", {{"password", "x"}}, "--password goes with --host or --join", OFF, 0, "", ""},
      {"an empty password", {{"host", nullptr}, {"password", ""}}, "missing password after --password", OFF, 0, "",
       ""},
      {"a password too long", {{"host", nullptr}, {"password", long_password.c_str()}},
       "the password is longer than 256 bytes", OFF, 0, "", ""},
      {"a room's password too long", {{"new-room", "http://h:1/"}, {"password", long_room_password.c_str()}},
       "a room's password has at most 63 bytes", OFF, 0, "", ""},
  };
  ::unsetenv("ZINDREL_PASSWORD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    std::string error;
    const bool ok = read_options(c.given, options, error);
    // The text is compared before the result, so a failing row shows which message came instead of
    // just a wrong true or false.
    ASSERT_EQ(error, c.error);
    ASSERT_EQ(ok, c.error.empty());
    if (!ok) {
      continue;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.room, c.room);
    // No accepted row gives a password. This holds because ZINDREL_PASSWORD was unset before the
    // loop; a value left in the environment would count as one.
    EXPECT_FALSE(options.password);
  }
}

// The password is kept in memory for the handshake, from the option or
// else from ZINDREL_PASSWORD, and the reading keeps no copy.
TEST(NetOptions, ThePasswordFromTheOptionOrTheEnvironment) {
  struct Case {
    const char* name;
    const char* option; // nullptr: no --password
    const char* environment; // nullptr: unset
    const char* secret;
  };
  const Case cases[] = {
      {"option", "hunter2", nullptr, "hunter2"},
      {"environment", nullptr, "swordfish", "swordfish"},
      {"the option wins", "hunter2", "swordfish", "hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or unset for each row, because the environment outlives a turn of the loop. The last
    // argument 1 makes setenv replace the value that an earlier row left.
    c.environment ? ::setenv("ZINDREL_PASSWORD", c.environment, 1) : ::unsetenv("ZINDREL_PASSWORD");
    OptionReading reading;
    std::string error;
    ASSERT_TRUE(take_join(reading, "127.0.0.1", error));
    // Without an option the call is skipped altogether, since passing nullptr would mean
    // --password given without its word.
    ASSERT_TRUE(!c.option || take_password(reading, c.option, error));
    Options options;
    ASSERT_TRUE(end_options(reading, options, error)) << error;
    EXPECT_TRUE(options.password);
    EXPECT_EQ(options.secret, c.secret);
    // Looked at after end_options, which has by then handed the secret over to options.
    EXPECT_EQ(reading.password, "");
  }
  ::unsetenv("ZINDREL_PASSWORD");
}

// A secret option's value is overwritten in argv once it is taken, in both
// forms, so that the process list shows blanks; the rest stays.
TEST(NetOptions, PasswordIsWipedFromTheCommandLine) {
  // The order matters: the callback below tells the options apart by their index, 0 for host and 1
  // for password. The SECRET mark is what sets the password's row apart for wiping.
  const platform::OptionRow rows[] = {
      {"host", 0, platform::OptionRow::OPTIONAL, "[PORT]", "", "port"},
      {"password", 0, platform::OptionRow::SECRET, "WORD", "", "password"},
  };
  struct Context {
    OptionReading reading;
  };
  // The callback captures nothing and reaches the reading through the context pointer, which must
  // therefore point to a Context for the whole of the call.
  const auto take = [](void* context, const platform::OptionRow&, size_t index, const char* value,
                       std::string& error) {
    OptionReading& reading = static_cast<Context*>(context)->reading;
    return index == 0 ? take_host(reading, value, error) : take_password(reading, value, error);
  };
  for (const bool with_equals : {false, true}) {
    SCOPED_TRACE(with_equals ? "--password=WORD" : "--password WORD");
    // These strings own the bytes that argv will point into. The words are all added before the
    // first pointer is taken, since a growing vector moves its strings and would leave earlier
    // pointers dangling.
    std::vector<std::string> words = {"prog", "--host", "4000"};
    if (with_equals) {
      words.push_back("--password=hunter2");
    } else {
      words.insert(words.end(), {"--password", "hunter2"});
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
      // The address of the first character gives a writable pointer, which the wiping needs. The
      // reference in the loop matters: a copy of the word would be gone after its turn.
      argv.push_back(&word[0]);
    }
    // A null pointer ends the list, as in the argv of main. It is not counted in the argument
    // count, which comes from words.
    argv.push_back(nullptr);
    Context context;
    std::string error;
    ASSERT_TRUE(platform::read_command_line(static_cast<int>(words.size()), argv.data(), rows, 2, take, &context,
                                            error))
        << error;
    Options options;
    ASSERT_TRUE(end_options(context.reading, options, error)) << error;
    EXPECT_EQ(options.secret, "hunter2"); // kept in memory only, for the handshake
    EXPECT_EQ(options.port, 4000);
    // Every byte of the word overwritten; the option's name stays.
    EXPECT_EQ(std::string(words.back().c_str()), with_equals ? "--password=" : "");
    // Wiping writes inside the word's own memory, so the string keeps its length: "--password=" is
    // 11 characters and "hunter2" 7, together 18, or 7 when the word stands alone. c_str() above
    // stops at the first zero byte, which is why it gives the shorter text.
    EXPECT_EQ(words.back().size(), with_equals ? 18u : 7u);
    // The port's word comes from an option that is not secret, so it must still be readable after
    // the call.
    EXPECT_EQ(std::string(words[2].c_str()), "4000");
  }
}

} // namespace
