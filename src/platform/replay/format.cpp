// The recording file format: encode, decode, load and save. The format is
// described in docs/headless.md ("The recording format"); the writer and the
// reader below follow its tables row by row.
//
// [SECTION] Numbers and checksum
// [SECTION] Encoding
// [SECTION] Decoding
// [SECTION] Files

#include "platform/replay/format.h"

#include <cassert>
#include <cstring>

#include "platform/backend.h"
#include "platform/host/files.h"

namespace platform::replay {

// ---------------------------------------------------------------------------
// [SECTION] Numbers and checksum
// ---------------------------------------------------------------------------

namespace {

// Times and wait counts beyond this are refused: far past any real run, and
// safe to add without overflow.
inline constexpr uint64_t MAX_COUNT = UINT64_C(1) << 53;

// Unsigned LEB128: seven bits a byte, lowest first, the top bit set while more follow. 300 becomes
// AC 02. The loop stops as soon as the rest fits seven bits, which gives the shortest form, the
// only one Reader::varint accepts.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

} // namespace

// Works bit by bit without a table, starting from all ones and inverting at the end. encode and
// decode both run it over everything before the four checksum bytes.
uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is mixed in without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// ---------------------------------------------------------------------------
// [SECTION] Encoding
// ---------------------------------------------------------------------------

namespace {

// Shares its numbers with Record::Kind, which starts at 1, so one type field tells the end record
// from the others.
inline constexpr uint64_t RECORD_END = 0;

} // namespace

namespace {

// A record's position goes as the distance from the one before.
void put_position(std::vector<uint8_t>& out, uint64_t& wait, uint64_t& ms, uint64_t record_wait, uint64_t record_ms) {
  // A smaller value here would wrap in the unsigned subtraction to a huge step, which
  // read_position refuses when loading.
  assert(record_wait >= wait && record_ms >= ms && "records are kept in the order they happened");
  put_varint(out, record_wait - wait);
  put_varint(out, record_ms - ms);
  wait = record_wait;
  ms = record_ms;
}

// wait and ms are the running position: the caller passes the same pair for record after record,
// and each call moves it on. read_record expects the fields in this same order.
void put_record(std::vector<uint8_t>& out, uint64_t& wait, uint64_t& ms, const Record& r) {
  put_varint(out, r.kind);
  put_position(out, wait, ms, r.wait, r.ms);
  if (r.kind == Record::FILE_READ) {
    put_varint(out, r.name.size());
    out.insert(out.end(), r.name.begin(), r.name.end());
    // Goes before the length because the reader picks the limit for the length by it.
    put_varint(out, r.present ? 1 : 0);
    put_varint(out, r.data.size());
    out.insert(out.end(), r.data.begin(), r.data.end());
  } else {
    put_varint(out, static_cast<uint64_t>(r.key));
  }
}

} // namespace

// Encodes into a scratch buffer, so the size can't drift from what encode writes. It depends on
// before because positions are steps: wait 1000 takes two bytes as the first record, but one byte
// after wait 990.
size_t record_size(const Record& record, const Record* before) {
  std::vector<uint8_t> out;
  uint64_t wait = before ? before->wait : 0;
  uint64_t ms = before ? before->ms : 0;
  put_record(out, wait, ms, record);
  return out.size();
}

std::vector<uint8_t> encode(const Recording& recording) {
  std::vector<uint8_t> out(MAGIC, MAGIC + sizeof(MAGIC));          // ZRPL
  put_varint(out, FORMAT_VERSION);                               // version
  put_varint(out, recording.seed);                               // seed
  put_varint(out, recording.alloc_limit);                        // alloc_limit
  put_varint(out, static_cast<uint64_t>(recording.clock));       // clock
  uint64_t wait = 0;
  uint64_t ms = 0;
  for (const Record& r : recording.records) {                    // records
    put_record(out, wait, ms, r);
  }
  const Ending& end = recording.ending;
  put_varint(out, RECORD_END);
  // Counts on from the last record, so the ending can't lie before it.
  put_position(out, wait, ms, end.wait, end.ms);
  put_varint(out, end.how);
  // Keeps the low byte only, so a status of -1 is stored as 255 and stays within the range
  // read_ending accepts.
  put_varint(out, static_cast<uint64_t>(end.status & 0xFF));
  put_varint(out, end.with_notice ? 1 : 0);
  // Eight fixed bytes, lowest first whatever the host's byte order; a hash fills all its bits, and
  // as a varint it could take ten.
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<uint8_t>(end.state >> (8 * i)));
  }
  // Must be taken before the first checksum byte is appended: it covers the magic up to the end
  // state.
  const uint32_t crc = crc32(out.data(), out.size());            // checksum
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// [SECTION] Decoding
// ---------------------------------------------------------------------------

namespace {

// Reads the file front to back; the first fault sets error and every later
// read fails.
struct Reader {
  // Borrowed, not copied: the bytes must outlive the reader. pos never passes size, so size - pos
  // can't wrap.
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::string error;

  // Returns false in every case, so that a caller can fail and return in one statement. Later
  // reasons are dropped, which keeps the offset of the first fault.
  bool fail(const std::string& reason, size_t at) {
    if (error.empty()) {
      error = reason + " at byte " + std::to_string(at);
    }
    return false;
  }

  bool truncated(const char* what) { return fail(std::string("truncated inside the ") + what, pos); }

  // An unsigned LEB128 number of at most 64 bits in its shortest form.
  bool varint(uint64_t& value, const char* what) {
    const size_t start = pos;
    value = 0;
    // Needs no bound: the tenth byte is either refused or 0 or 1, which has no continuation bit
    // and ends the number. The shift therefore stays at 63 or less.
    for (int i = 0;; ++i) {
      if (pos >= size) {
        return truncated(what);
      }
      const uint8_t byte = data[pos++];
      if (i == 9 && byte > 1) { // a tenth byte may only hold bit 63
        return fail(std::string("damaged: ") + what + " is too large", start);
      }
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) {
        // A last byte of zero adds nothing (80 00 is a longer spelling of 0). Refusing it leaves
        // one encoding for each value.
        if (i > 0 && byte == 0) {
          return fail(std::string("damaged: ") + what + " is not a well-formed number", start);
        }
        return true;
      }
    }
  }

  // The limit itself is allowed. The fault is reported at the number's first byte, not behind it.
  bool number(uint64_t& value, uint64_t limit, const char* what) {
    const size_t start = pos;
    if (!varint(value, what)) {
      return false;
    }
    if (value > limit) {
      return fail(std::string("damaged: ") + what + " " + std::to_string(value) + " is out of range", start);
    }
    return true;
  }

  bool bytes(size_t count, std::vector<uint8_t>& out, const char* what) {
    // Compares with what is left rather than adding count to pos, which could overflow, and does
    // so before any memory is taken for the bytes.
    if (size - pos < count) {
      return truncated(what);
    }
    out.assign(data + pos, data + pos + count);
    pos += count;
    return true;
  }
};

bool valid_key(uint64_t key) {
  return (key >= 1 && key <= 254) || key == static_cast<uint64_t>(KEY_PAUSE);
}

// wait_delta and ms_delta of a record, added to the running position.
bool read_position(Reader& in, uint64_t& wait, uint64_t& ms) {
  uint64_t wait_delta = 0;
  uint64_t ms_delta = 0;
  if (!in.number(wait_delta, MAX_COUNT, "wait step") || !in.number(ms_delta, MAX_COUNT, "time step")) {
    return false;
  }
  // Both terms are at most MAX_COUNT, so the sums stay below 2^55 and can't wrap. The caller's
  // position moves only once both have passed.
  if (wait + wait_delta > MAX_COUNT || ms + ms_delta > MAX_COUNT) {
    return in.fail("damaged: wait count or time out of range", in.pos);
  }
  wait += wait_delta;
  ms += ms_delta;
  return true;
}

// The caller has already checked type against the known kinds and set r.wait, which the test for
// input before the first wait relies on.
bool read_record(Reader& in, uint64_t type, Record& r) {
  const size_t start = in.pos;
  r.kind = static_cast<Record::Kind>(type);
  if (type == Record::FILE_READ) {
    uint64_t length = 0;
    uint64_t present = 0;
    std::vector<uint8_t> name;
    if (!in.number(length, MAX_NAME_LENGTH, "file name length") || !in.bytes(length, name, "file name")) {
      return false;
    }
    // The empty test comes first, so memchr is given real data. A zero byte inside would cut the
    // name short wherever it is used as a C string.
    if (name.empty() || std::memchr(name.data(), 0, name.size())) {
      return in.fail("damaged: bad file name", start);
    }
    r.name.assign(name.begin(), name.end());
    // present must be read before it chooses the limit: a file that could not be opened has to
    // have length 0.
    if (!in.number(present, 1, "file presence") || !in.number(length, present ? MAX_FILE_DATA : 0, "file length")) {
      return false;
    }
    r.present = present != 0;
    return in.bytes(length, r.data, "file data");
  }
  uint64_t key = 0;
  if (type == Record::RAW_BYTE) {
    if (!in.number(key, 255, "raw byte")) {
      return false;
    }
  } else {
    // No plain upper limit fits here, since KEY_PAUSE is valid besides 1 to 254; valid_key
    // decides.
    if (!in.varint(key, "key")) {
      return false;
    }
    if (!valid_key(key)) {
      return in.fail("damaged: key code " + std::to_string(key) + " does not exist", start);
    }
  }
  // Input arrives only inside waits, which count from 1. File reads may come at wait 0 and have
  // returned above.
  if (r.wait == 0) {
    return in.fail("damaged: input before the first wait", start);
  }
  r.key = static_cast<int>(key);
  return true;
}

// end.wait must be filled in before the call, for the check of a stop below. An EXIT at wait 0 is
// accepted: the program ended without waiting.
bool read_ending(Reader& in, Ending& end) {
  uint64_t how = 0;
  uint64_t status = 0;
  uint64_t notice = 0;
  std::vector<uint8_t> state;
  const size_t start = in.pos;
  if (!in.number(how, 1, "ending") || !in.number(status, 255, "exit status") ||
      !in.number(notice, 1, "notice flag") || !in.bytes(8, state, "end state")) {
    return false;
  }
  end.how = static_cast<Ending::How>(how);
  end.status = static_cast<int>(status);
  end.with_notice = notice != 0;
  end.state = 0;
  for (int i = 0; i < 8; ++i) {
    end.state |= static_cast<uint64_t>(state[static_cast<size_t>(i)]) << (8 * i);
  }
  if (end.how == Ending::STOP && end.wait == 0) {
    return in.fail("damaged: a stop before the first wait", start);
  }
  return true;
}

} // namespace

// Walks header, records and ending in one pass and compares the checksum last, so a structural
// fault is reported with its own reason and offset. Keep::NONE parses and checks each record just
// the same, but doesn't store it.
bool decode(const uint8_t* data, size_t size, Recording& recording, std::string& error, Keep keep,
            RecordCursor* cursor) {
  recording = Recording{};
  if (size == 0) {
    error = "empty file, not a recording";
    return false;
  }
  if (size < sizeof(MAGIC) || std::memcmp(data, MAGIC, sizeof(MAGIC)) != 0) {
    error = "not a Zindrel recording (no \"ZRPL\" at its start)";
    return false;
  }
  Reader in{data, size, sizeof(MAGIC), {}};
  uint64_t version = 0;
  uint64_t seed = 0;
  uint64_t clock = 0;
  if (!in.varint(version, "version")) {
    error = in.error;
    return false;
  }
  // Checked before any further field is read, because the layout of the rest depends on it.
  if (version != FORMAT_VERSION) {
    error = "recording format version " + std::to_string(version) + "; this program reads version " +
            std::to_string(FORMAT_VERSION);
    return false;
  }
  bool ok = in.number(seed, UINT32_MAX, "seed") && in.varint(recording.alloc_limit, "allocation limit") &&
            in.number(clock, 1, "clock");
  recording.seed = static_cast<uint32_t>(seed);
  recording.clock = static_cast<Clock>(clock);
  // Stands just behind the header at position 0, 0, as the loop below starts. It is set even if a
  // later check fails, so it may be used only after decode returned true.
  if (cursor) {
    *cursor = RecordCursor{data, size, in.pos, 0, 0};
  }
  uint64_t wait = 0;
  uint64_t ms = 0;
  bool ended = false;
  while (ok && !ended) {
    // A file cut exactly between two records lands here; one cut inside a record fails in the read
    // itself.
    if (in.pos == in.size) {
      ok = in.fail("truncated: no end record", in.pos);
      break;
    }
    const size_t start = in.pos;
    uint64_t type = 0;
    ok = in.varint(type, "record type");
    if (!ok) {
      break;
    }
    // Has to precede read_record, which casts the type to Record::Kind unchecked.
    if (type > Record::FILE_READ) {
      ok = in.fail("damaged: unknown record type " + std::to_string(type), start);
      break;
    }
    ok = read_position(in, wait, ms);
    if (!ok) {
      break;
    }
    if (type == RECORD_END) {
      recording.ending.wait = wait;
      recording.ending.ms = ms;
      ok = read_ending(in, recording.ending);
      ended = true;
    } else {
      Record r;
      r.wait = wait;
      r.ms = ms;
      ok = read_record(in, type, r);
      // A record that failed to read may be stored too; the reset at the end throws it away.
      if (keep == Keep::ALL) {
        recording.records.push_back(std::move(r));
      }
    }
  }
  if (ok && size - in.pos < 4) {
    ok = in.fail("truncated inside the checksum", in.pos);
  }
  if (ok && size - in.pos > 4) {
    ok = in.fail("damaged: data after the end record", in.pos);
  }
  if (ok) {
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
      stored |= static_cast<uint32_t>(data[in.pos + static_cast<size_t>(i)]) << (8 * i);
    }
    // in.pos still stands before the stored checksum, so the same bytes are summed as in encode.
    if (stored != crc32(data, in.pos)) {
      ok = in.fail("damaged: checksum mismatch", in.pos);
    }
  }
  if (!ok) {
    error = in.error;
    recording = Recording{};
  }
  return ok;
}

// ---------------------------------------------------------------------------
// [SECTION] Files
// ---------------------------------------------------------------------------

bool next_record(RecordCursor& cursor, Record& record) {
  // Builds a fresh reader from the cursor at each call; the cursor alone carries the state from
  // one record to the next.
  Reader in{cursor.data, cursor.size, cursor.pos, {}};
  uint64_t type = 0;
  uint64_t wait = cursor.wait;
  uint64_t ms = cursor.ms;
  const bool read = in.varint(type, "record type") && read_position(in, wait, ms);
  assert(read && "next_record reads only what decode accepted");
  // The cursor has not been moved yet, so further calls at the end keep returning false.
  if (!read || type == RECORD_END) {
    return false; // the cursor stays before the end record
  }
  // Clears the name and data a file read may have left from the call before.
  record = Record{};
  record.wait = wait;
  record.ms = ms;
  const bool ok = read_record(in, type, record);
  assert(ok && "next_record reads only what decode accepted");
  cursor.pos = in.pos;
  cursor.wait = wait;
  cursor.ms = ms;
  return ok;
}

// Skipped file reads still move the cursor's wait and time, which the next record's steps count
// from. On false, record may hold a skipped file read.
bool next_input(RecordCursor& cursor, Record& record) {
  while (next_record(cursor, record)) {
    if (record.kind != Record::FILE_READ) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// [SECTION] Files
// ---------------------------------------------------------------------------

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::string reason;
  if (!read_regular_file(path, MAX_RECORDING_SIZE, bytes, reason)) {
    error = path + ": " + reason;
    return false;
  }
  return true;
}

bool load(const std::string& path, Recording& recording, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes, error)) {
    return false;
  }
  std::string reason;
  // Keeps every record, since the bytes are gone on return and a cursor into them would dangle.
  if (!decode(bytes.data(), bytes.size(), recording, reason)) {
    error = path + ": " + reason;
    return false;
  }
  return true;
}

// The whole file is encoded in memory first, because the checksum needs all the bytes before it.
bool save(const std::string& path, const Recording& recording, std::string& error) {
  const std::vector<uint8_t> bytes = encode(recording);
  std::string reason;
  if (!save_file(path, bytes.data(), bytes.size(), false, reason)) {
    error = "cannot write the recording " + path + ": " + reason;
    return false;
  }
  return true;
}

} // namespace platform::replay
