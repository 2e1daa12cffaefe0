// A simulated ATAPI optical drive of the Vantorex families, at the task-file level, and the
// two IDE channels it can sit on. Written from the drive's side: nothing here knows the
// host program. All time is passed in (nanoseconds); the model never sleeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Command-block registers by offset; ATA and ATAPI names side by side. REG_ALT_STATUS stands
// for control block + 6 (alternate status when read, device control when written).
enum Reg : int {
  REG_DATA = 0,
  REG_ERROR_FEATURES = 1,
  REG_REASON_SECTOR_COUNT = 2,  // interrupt reason (ATAPI) = sector count (ATA)
  REG_LBA_LOW = 3,
  REG_COUNT_LOW_LBA_MID = 4,    // byte count low = LBA mid
  REG_COUNT_HIGH_LBA_HIGH = 5,  // byte count high = LBA high
  REG_DEVICE = 6,
  REG_STATUS_COMMAND = 7,
  REG_ALT_STATUS = 8,
};

constexpr uint8_t ST_BSY = 0x80, ST_DRDY = 0x40, ST_DSC = 0x10, ST_DRQ = 0x08, ST_ERR = 0x01;
constexpr uint8_t IR_COD = 0x01, IR_IO = 0x02;

constexpr uint64_t NS_PER_US = 1000, NS_PER_MS = 1000000, NS_PER_S = 1000000000;

// One supported drive as it leaves the factory.
struct Model {
  const char* name;      // model name, as chosen with --sim=NAME
  uint8_t code;          // model (family) code
  const char* identity;  // 24 characters of INQUIRY vendor + product
  const char* loader;    // 24 characters the loader reports
  const char* revision;  // revision of the firmware it ships with
  bool separate_write;   // the loader writes its flash only on the separate start command
  bool family8;          // loader takes the CFh preparation and the erase command
  bool soft_id;          // firmware honours a SOFT ID setting
  uint32_t flash_ms;     // time to write the flash
};

const std::vector<Model>& catalogue();
const Model* find_model(std::string_view name);  // case-insensitive
uint32_t soft_id_address_for(uint8_t code);

// ---- Faults --------------------------------------------------------------------------

enum FaultKind {
  F_ABSENT,       // no drive on the bus at all
  F_PACKET_ERR,   // ERR right after the PACKET command
  F_DATA_ERR,     // ERR instead of the data phase
  F_CHECK,        // CHECK CONDITION at completion with a given sense
  F_NO_PHASE,     // the phase after the packet never comes
  F_BUSY,         // BSY never clears after the packet
  F_DELAY,        // BSY for a number of seconds before the phase
  F_SHORT,        // fewer data bytes than the command asks for
  F_LONG_INQ,     // INQUIRY data longer than 98 bytes
  F_ODD,          // data-in reply of an odd byte count
  F_ODD_LIMIT,    // byte count limit 0xFFFF taken literally (odd blocks)
  F_SHORT_SENSE,  // sense data shorter than 14 bytes
  F_READBACK,     // read-back differs at a file offset
  F_FLASH_FAIL,   // flash write fails, 04-D0-02
  F_PC_REFUSE,    // program change refused
  F_PC_IGNORE,    // program change accepted but nothing switches
  F_REFUSE,       // loader refuses the image, 04-44-50
  F_ATTENTION,    // unit attention after power-on and every restart
  F_BLOCK,        // data blocks no larger than a given size
  F_LONG,         // more data bytes than the command asks for
  F_STATUS_DRQ,   // status phase with DRQ still set to some status reads
  F_SELECT_BUSY,  // BSY to the first status reads after the host selects the drive
  F_PACKET_BUSY,  // BSY after the PACKET command, before the packet is asked for
  F_NO_DRQ,       // BSY clears after the PACKET command, but DRQ never comes
  F_DEVICE_REG,   // the device register reads a fixed value
  F_SENSE_FLAGS,  // sense byte 2 carries flag bits beside the key
  F_EMPTY_BLOCK,  // a data phase whose byte count is 0
  F_PC_ERROR,     // program change reports an error but switches all the same
  F_NO_SERIAL,    // no unit serial number: blank in IDENTIFY PACKET DEVICE, no VPD page 80h
  F_IO_FLIP,      // a data block whose interrupt reason names the other direction
  F_KIND_COUNT
};

// Which commands a fault applies to.
enum Filter : int { FILTER_ANY = -1, FILTER_START = 0x100, FILTER_ERASE = 0x101 };

struct Fault {
  FaultKind kind;
  std::string text;  // as given, for reports
  int filter = FILTER_ANY;
  uint8_t key = 0, asc = 0, ascq = 0;
  // bytes, address, milliseconds, status reads, a register value or flag bits, direction (1
  // enter, 2 leave, 3 both)
  uint32_t number = 0;
  uint32_t skip = 0;   // matches to let pass before firing
  uint32_t times = 0;  // 0: no limit
  uint32_t seen = 0;
  uint32_t fired = 0;
};

// Parses NAME[:FILTER][:ARG][/SKIP[/TIMES]]. False with a message.
bool parse_fault(const std::string& text, Fault* out, std::string* error);
// One line per fault kind: name, argument form, what it does.
std::vector<std::string> fault_help();

// ---- The drive -------------------------------------------------------------------------

enum class Phase { IDLE, COMMAND_PACKET, DATA_IN, DATA_OUT, STATUS, BUSY, STALLED };

struct DriveConfig {
  const Model* model = nullptr;
  bool loader = false;          // start in download mode
  std::string revision;         // 4 characters; empty: the model's
  std::string loader_revision;  // empty: the drive's revision
  std::string vendor;           // 8 characters; empty: the model's
  uint8_t soft_id = 0xFF;
  uint16_t writes = 0;
  int csel_position = -1;  // device the cable select gives CSEL+; -1: from the slot
  uint32_t flash_ms = 0;   // 0: the model's
  std::string serial;      // at most 20 characters; empty: the model's default
  std::vector<Fault> faults;
};

// The serial number a drive of the model has by default, and the one of the drive that
// follows a drive in a row (its trailing number counted up).
std::string default_serial(const Model& model);
std::string next_serial(const std::string& serial);

class Drive {
 public:
  Drive(const DriveConfig& config, int device);

  // Register access at time now. reg is a Reg; data goes through read_data/write_data.
  uint8_t read(int reg, uint64_t now);
  void write(int reg, uint8_t value, uint64_t now);
  uint16_t read_data(uint64_t now);
  void write_data(uint16_t value, uint64_t now);

  // The next time at which the drive changes state by itself; 0 when none is pending.
  uint64_t next_event_ns() const;
  // True while a host poll would see it busy or still waiting for a phase.
  bool waiting(uint64_t now);

  int device() const { return device_; }
  bool loader_mode() const { return loader_mode_; }
  bool intrq() const { return intrq_; }
  Phase phase() const { return phase_; }
  std::string identity() const;  // 28 characters as INQUIRY reports them now
  uint8_t soft_id() const { return soft_id_; }
  uint16_t write_counter() const { return writes_; }
  const std::string& serial() const { return serial_; }
  uint32_t flash_writes() const { return flash_writes_; }
  const Model& model() const { return *model_; }
  const std::vector<Fault>& faults() const { return faults_; }
  bool has_fault(FaultKind kind) const;
  uint32_t stray_accesses() const { return stray_; }
  bool prepared() const { return prepared_; }
  bool erased() const { return erased_; }
  // Flashed firmware (file bytes from offset 0), empty while it runs its factory code.
  const std::vector<uint8_t>& firmware() const { return firmware_; }
  // File bytes received this loader session, up to the last one written (FFh where no data
  // came).
  std::vector<uint8_t> received() const {
    return std::vector<uint8_t>(received_.begin(), received_.begin() + received_end_);
  }

 private:
  enum class Then {
    NONE,
    PACKET_DRQ,
    DISPATCH,
    NEXT_IN_BLOCK,
    NEXT_OUT_BLOCK,
    DATA_OUT_DONE,
    COMPLETE,
    FLASH_DONE,
    START_FLASH_DONE,
    RESTART_DONE,
    FAIL_PENDING,
    STALL
  };
  enum class OnAck { NONE, START_FLASH, RESTART };

  void advance(uint64_t now);
  void run(Then then, uint64_t now);
  void busy_for(uint64_t ns, Then then, uint64_t now);
  void complete(uint64_t now);  // the only way into a good status phase
  void fail(uint8_t key, uint8_t asc, uint8_t ascq, uint64_t now);  // the only error path
  void acknowledge(uint64_t now);
  void stall();           // a phase that never comes: not busy, no DRQ
  uint8_t status_read();  // the status as a read sees it, counting the reads faults await

  // Command handling.
  void dispatch(uint64_t now);
  void data_out_done(uint64_t now);
  void data_out_done_with(uint32_t received, uint64_t now);
  void reply(std::vector<uint8_t> data, uint64_t now);  // data-in of the whole reply
  void expect(uint32_t length, uint64_t now);           // data-out of length bytes
  void block_faults();                                  // what shapes the blocks of a phase
  void empty_phase(bool in, uint64_t now);              // a data phase of byte count 0
  void next_block(uint64_t now);
  void cmd_inquiry(uint64_t now);
  void cmd_serial_page(uint64_t now);
  void ata_identify_packet_device(uint64_t now);
  bool no_serial();
  void cmd_request_sense(uint64_t now);
  void cmd_write_buffer(uint64_t now);
  void cmd_read_buffer(uint64_t now);
  void cmd_program_change(uint64_t now);
  void cmd_prepare(uint64_t now);
  void write_buffer_data(uint64_t now);
  void erase_data(uint64_t now);
  void program_change_data(uint64_t now);
  void begin_flash(uint64_t now);
  bool flash_result();  // writes the flash, false when the write fails
  void restart(uint64_t now);
  void enter_loader_session();
  uint8_t view_byte(uint32_t rom_address) const;
  uint8_t flash_byte(uint32_t rom_address) const;

  // Faults.
  // The first fault of this kind that matches the command and is due; counts it as fired.
  // direction limits the program-change faults (1 into the loader, 2 out of it).
  Fault* fault(FaultKind kind, uint32_t direction = 0);
  int filter_value() const;

  const Model* model_;
  std::vector<Fault> faults_;

  // Task file.
  uint8_t error_ = 0;
  uint8_t features_ = 0;
  uint8_t reason_ = 0;  // sector count
  uint8_t lba_low_ = 0;
  uint8_t count_low_ = 0;   // LBA mid
  uint8_t count_high_ = 0;  // LBA high
  uint8_t device_reg_ = 0;
  uint8_t status_ = ST_DRDY | ST_DSC;
  bool intrq_ = false;

  Phase phase_ = Phase::IDLE;
  uint64_t busy_until_ = 0;
  Then then_ = Then::NONE;
  OnAck on_ack_ = OnAck::NONE;
  uint64_t ack_deadline_ = 0;
  uint64_t data_deadline_ = 0;  // a data phase left alone this long is aborted

  // Command.
  uint8_t cdb_[12] = {};
  int cdb_bytes_ = 0;
  bool ata_command_ = false;  // an ATA command other than PACKET runs: no fault applies
  uint16_t limit_ = 0;
  std::vector<uint8_t> xfer_;
  uint32_t xfer_pos_ = 0;
  uint32_t block_end_ = 0;
  uint32_t xfer_length_ = 0;  // bytes of the phase (reply or expected)
  uint8_t sense_key_ = 0, sense_asc_ = 0, sense_ascq_ = 0;
  bool deferred_ = false;  // sense of a failed background flash, reported on the next command
  bool attention_ = false;
  int pc_direction_ = 0;  // 1 into the loader, 2 out of it

  // Drive state.
  int device_;
  int csel_position_;
  bool loader_mode_;
  std::string vendor_;
  std::string revision_;
  std::string loader_revision_;
  bool loader_revision_fixed_;
  std::string serial_;
  uint8_t soft_id_;
  uint16_t writes_;
  uint32_t flash_writes_ = 0;
  uint32_t flash_ms_;
  uint32_t stray_ = 0;
  bool prepared_ = false;
  bool erased_ = false;
  uint8_t fw_code_;
  std::vector<uint8_t> firmware_;  // file bytes of the running firmware, empty: factory
  std::vector<uint8_t> received_;  // file bytes received this loader session
  uint32_t received_end_ = 0;
  bool session_data_ = false;
  bool flashed_ = false;         // flashed this session: leaving the loader runs the new code
  uint32_t received_bytes_ = 0;  // data bytes the last data-out phase took
  bool data_in_ = false;
  bool odd_limit_ = false;
  uint32_t block_cap_ = 0;          // largest block of the phase; 0: the host's limit
  uint32_t drq_reads_ = 0;          // status reads that still see DRQ in the status phase
  uint32_t select_busy_reads_ = 0;  // status reads that see BSY after a selection
  uint8_t pending_key_ = 0, pending_asc_ = 0, pending_ascq_ = 0;
  bool pending_restart_ = false;  // the pending error still lets the program change happen
};

// ---- The bus ---------------------------------------------------------------------------

// What reads from a position without a drive return.
enum class Empty { LATCH, FLOAT, E0, ZERO };

// Two channels of two device positions; at most one drive.
class Bus {
 public:
  Bus(Empty empty) : empty_(empty) {}
  void place(Drive* drive, int channel) { drive_ = drive, channel_ = channel; }
  Drive* drive() { return drive_; }
  int channel() const { return channel_; }

  uint8_t read(int channel, int reg, uint64_t now);
  void write(int channel, int reg, uint8_t value, uint64_t now);
  uint16_t read_data(int channel, uint64_t now);
  void write_data(int channel, uint16_t value, uint64_t now);
  // True when the selected position of the channel holds the drive.
  bool drive_selected(int channel) const;

 private:
  uint8_t absent_read(int channel, int reg) const;
  Empty empty_;
  Drive* drive_ = nullptr;
  int channel_ = 0;
  uint8_t device_reg_[2] = {0, 0};  // last byte written to each channel's device register
};

}  // namespace sim
