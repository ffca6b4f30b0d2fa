#pragma once
// The pipe through which one raw PCM track (s16le, 48,000 Hz, 2 channels, 3,840-byte blocks of
// 20 ms) reaches an ffmpeg input. Here it is a FIFO in a folder "pipes-<pid>" of the user's private
// runtime folder: other users cannot reach it, and a later run never meets an old FIFO of the same
// name. ffmpeg opens the FIFO by its path for reading; this program is the writer.
//
// Calling order: create, try_connect until true or the caller gives up, any number of writes, then
// close (also on every path that abandons the pipe).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::audio_pipe {

enum class Track { Game, Mic };

// "varo-rec-audio-" + n + "-game" / "-mic". The recorder numbers its pipes with its recording
// sequence number, the replay buffer with 100,000 plus its session number.
std::string pipe_name(std::uint64_t number, Track track);

// The outcome of one write. Its text form (log lines only) is the value's name, with the system
// error code in parentheses for WriteFailed and PendingFailed and the two counts in braces for Short.
struct PipeWriteStatus {
  enum class Kind { Written, NotConnected, Closed, LockBusy, NoEvent, WriteFailed, Timeout, PendingFailed, Short };
  Kind kind = Kind::Written;
  int code = 0;                // WriteFailed, PendingFailed: the errno
  std::uint64_t written = 0;   // Short
  std::uint64_t expected = 0;  // Short

  bool ok() const { return kind == Kind::Written; }
  bool operator==(const PipeWriteStatus&) const = default;
  static PipeWriteStatus of(Kind k) { return PipeWriteStatus{k}; }
  static PipeWriteStatus write_failed(int code) { return {Kind::WriteFailed, code}; }
  static PipeWriteStatus short_write(std::uint64_t written, std::uint64_t expected) {
    return {Kind::Short, 0, written, expected};
  }
};
using PipeWriteResult = PipeWriteStatus;

std::string to_string(const PipeWriteStatus& status);

namespace detail {
struct PipeState;
}

// A copyable handle; copies share the pipe, which lives until its last copy is gone (the last one
// closes it if nobody did).
class AudioPipe {
 public:
  AudioPipe() = default;
  // The FIFO's full path, the input name ffmpeg is given.
  const std::filesystem::path& path() const;
  // Set once the reading side has opened the pipe; stays set after close.
  bool connected() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Result<AudioPipe> create(std::string_view name);
  friend bool try_connect(const AudioPipe& pipe);
  friend PipeWriteStatus write(const AudioPipe& pipe, std::span<const std::uint8_t> block);
  friend void close(const AudioPipe& pipe);
  friend void hand_over(const AudioPipe& pipe);
  std::shared_ptr<detail::PipeState> state_;
};

inline constexpr std::size_t kBlockBytes = 3840;
inline constexpr int kConnectWaitMs = 250;
inline constexpr int kWriteWaitMs = 200;

// Makes the FIFO (0600) named `name` in this process's pipe folder; does not wait for a reader.
// Fails with "创建音频管道失败（{}）" and the pipe's full path, also when that name exists already.
Result<AudioPipe> create(std::string_view name);
// One attempt of at most 250 ms to find the reading side there; true once it is (now) connected.
bool try_connect(const AudioPipe& pipe);
// Writes one block, waiting at most 200 ms for room. A reader that has gone gives WriteFailed with
// EPIPE (32), never a signal.
PipeWriteStatus write(const AudioPipe& pipe, std::span<const std::uint8_t> block);
// Ends the pipe: the reader sees the end of its input, and the FIFO's name is removed. Safe to
// call more than once.
void close(const AudioPipe& pipe);
// Ends this reader's input but keeps the FIFO for the next one (an encoder that replaces the one
// before): writes answer NotConnected until try_connect has found the new reader.
void hand_over(const AudioPipe& pipe);

// This process's pipe folder: "pipes-<pid>" in the private runtime folder (made 0700); none when
// there is no private runtime folder.
std::optional<std::filesystem::path> pipes_dir();
// Removes the pipe folders of processes that no longer run. Runs by itself before the first pipe
// of a process is made.
void remove_stale_folders();

}  // namespace varo::audio_pipe
