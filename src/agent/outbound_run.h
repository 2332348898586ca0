// Envelopes encoded one after another into one buffer, on their way to the
// connection's writer.
//
// A batch of log lines, each its own envelope, then costs one allocation,
// one turn of the send queue's lock and one free on the connection's thread,
// not one of each per line: with the producer and the writer on different
// threads, the per-envelope strings had both contend for the allocator's
// arena and the queue's lock on every line.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "core/byte_budget.h"
#include "protocol/envelope.h"

namespace halvo::agent {

class OutboundRun {
 public:
  OutboundRun() = default;
  // A run of one, from text already encoded.
  explicit OutboundRun(std::string text);

  void Append(const protocol::Envelope& env);

  std::size_t Bytes() const { return text_.size(); }
  bool Done() const { return next_ == ends_.size(); }

  // Puts the next envelope's text into out (an empty out takes the text of a
  // run of one without a copy); false once every envelope was taken.
  bool TakeNext(std::string& out);

  // The share of a budget the run's text was built under: given back once
  // the last envelope has been taken (or the run is dropped).
  void Keep(ByteBudget::Share share) { share_ = std::move(share); }

 private:
  std::string text_;
  // Where each envelope's text ends; a run of one, every reply and every
  // piece of a download or a terminal, and most batches need no allocation.
  boost::container::small_vector<std::size_t, 8> ends_;
  std::size_t next_ = 0;
  ByteBudget::Share share_;
};

}  // namespace halvo::agent
