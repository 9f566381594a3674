#include "filestore/ahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "filestore/exe_text.h"
#include "filestore/memory.h"

namespace filestore {

DecodeAhead::DecodeAhead(std::vector<FileBytes> files, std::size_t threads,
                         std::size_t ahead)
    : files_(std::move(files)), ahead_(ahead), decoded_(files_.size()) {
  for (const FileBytes& f : files_) piece_ = std::max(piece_, f.piece_);
  threads = std::max<std::size_t>(1, std::min(threads, files_.size()));
  if (files_.empty()) return;
  threads_.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    threads_.emplace_back([this] { Work(); });
  }
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void DecodeAhead::Work() {
  for (;;) {
    std::size_t i;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || next_ >= files_.size()) return;
      i = next_++;
    }
    if (!files_[i].held()) DecodeFile(i);
  }
}

void DecodeAhead::DecodeFile(std::size_t i) {
  // Each thread reads the text through the executable's file into a window
  // of its own, as FileBytes::Pieces does.
  thread_local ExeTextReader reader;
  ChunkSource* source = ExeTextReader::Available() ? &reader : nullptr;
  const FileBytes& f = files_[i];
  const std::size_t room = RoomFor(f.text_, f.size_);
  if (room > f.piece_) {
    base::Status err = DecodeContentPieces(
        f.text_, f.piece_, source,
        [&](std::span<const std::uint8_t> bytes) -> base::Status {
          Piece piece = Reserve(i, bytes.size());
          if (!piece.block) return base::Error("decoding stopped");
          std::memcpy(piece.block.get(), bytes.data(), bytes.size());
          piece.bytes = {piece.block.get(), bytes.size()};
          Push(i, std::move(piece));
          return std::nullopt;
        });
    Finish(i, std::move(err));
    return;
  }
  // A file that fits in a piece is decoded whole, straight into its block.
  Piece piece = Reserve(i, room);
  if (!piece.block) return Finish(i, base::Error("decoding stopped"));
  Result<PlacedContent> got =
      DecodeContentInto(f.text_, f.size_, {piece.block.get(), room}, source);
  if (got.ok() && got.value.inRoom) {
    piece.bytes = {piece.block.get(), got.value.size};
  } else if (got.ok()) {
    piece.own = std::move(got.value.own);
    piece.bytes = piece.own.span();
  }
  if (!piece.bytes.empty()) {
    Push(i, std::move(piece));
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    Release(piece);
  }
  Finish(i, std::move(got.err));
}

DecodeAhead::Piece DecodeAhead::Reserve(std::size_t i, std::size_t n) {
  // A block of more than a quarter piece is a whole reused piece-sized one,
  // so that large blocks are not mapped afresh file after file.
  const bool whole = n > piece_ / 4;
  const std::size_t take = whole ? std::max(n, piece_) : n;
  std::unique_lock<std::mutex> lock(mu_);
  // The file the taker is on may use the whole budget; one ahead of it
  // leaves a piece free, so that the taker's file always finds room once
  // the taker has written what it holds.
  changed_.wait(lock, [&] {
    if (stop_ || i < taking_) return true;
    if (i == taking_) return counted_ + take <= ahead_ || counted_ == 0;
    return counted_ + take + piece_ <= ahead_;
  });
  Piece piece;
  if (stop_ || i < taking_) return piece;
  counted_ += take;
  piece.counted = take;
  if (take == piece_ && !freeBlocks_.empty()) {
    piece.block = std::move(freeBlocks_.back());
    freeBlocks_.pop_back();
    return piece;
  }
  lock.unlock();
  // Not value-initialised: the decoder fills what is used. A large block is
  // mapped in one go (in large pages where it can be) rather than a page
  // fault at a time.
  piece.block.reset(new std::uint8_t[std::max<std::size_t>(take, 1)]);
  if (take >= Buffer::kLargeBuffer) AdviseFill({piece.block.get(), take});
  return piece;
}

void DecodeAhead::Push(std::size_t i, Piece piece) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || i < taking_) {
      Release(piece);
      return;
    }
    decoded_[i].pieces.push_back(std::move(piece));
  }
  changed_.notify_all();
}

void DecodeAhead::Finish(std::size_t i, base::Status err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    decoded_[i].done = true;
    decoded_[i].err = std::move(err);
  }
  changed_.notify_all();
}

void DecodeAhead::Release(Piece& piece) {
  counted_ -= piece.counted;
  if (piece.block && piece.counted == piece_ &&
      freeBlocks_.size() * piece_ < ahead_) {
    freeBlocks_.push_back(std::move(piece.block));
  }
  piece.block.reset();
  piece.own = Buffer();
  piece.counted = 0;
}

void DecodeAhead::DropBefore(std::size_t i) {
  for (std::size_t j = taking_; j < i && j < decoded_.size(); ++j) {
    for (Piece& piece : decoded_[j].pieces) Release(piece);
    decoded_[j].pieces.clear();
  }
}

base::Status DecodeAhead::Pieces(std::size_t i, const ContentSink& sink) {
  std::unique_lock<std::mutex> lock(mu_);
  DropBefore(i);
  taking_ = i;
  next_ = std::max(next_, i);
  changed_.notify_all();
  base::Status err;
  if (files_[i].held()) {
    lock.unlock();
    err = files_[i].Pieces(sink);
    lock.lock();
  } else {
    Decoded& d = decoded_[i];
    for (;;) {
      changed_.wait(lock, [&] { return !d.pieces.empty() || d.done; });
      if (d.pieces.empty()) {
        err = std::move(d.err);
        break;
      }
      Piece piece = std::move(d.pieces.front());
      d.pieces.pop_front();
      lock.unlock();
      err = sink(piece.bytes);
      lock.lock();
      Release(piece);
      changed_.notify_all();
      if (err) break;
    }
  }
  // Whatever is left of this file is dropped, and its decoding stops.
  DropBefore(i + 1);
  taking_ = i + 1;
  changed_.notify_all();
  return err;
}

}  // namespace filestore
