// The open connections of the mixed port and the traffic totals since the start.
// Thread-safe: the table's lock guards the list; each connection's counters are atomics that its
// relay thread adds to while the controller reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorla::kernel_standin {

struct ConnectionMeta {
  std::string type;  // "HTTP", "HTTPS" (CONNECT) or "Socks5"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;            // the requested name, empty when an address was asked for
  std::string destination_ip;  // the address connected to
  std::uint16_t destination_port = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

class Connection {
 public:
  Connection(std::string id, ConnectionMeta meta, std::string start)
      : id_(std::move(id)), meta_(std::move(meta)), start_(std::move(start)) {}
  const std::string& id() const { return id_; }
  const ConnectionMeta& meta() const { return meta_; }
  const std::string& start() const { return start_; }
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};

 private:
  std::string id_;
  ConnectionMeta meta_;
  std::string start_;
};

struct ConnectionView {
  std::string id;
  ConnectionMeta meta;
  std::string start;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

class ConnectionTable {
 public:
  std::shared_ptr<Connection> open(ConnectionMeta meta);
  void close(const std::shared_ptr<Connection>& c);

  // Counted both on the connection and in the totals.
  void add_upload(Connection& c, std::uint64_t n);
  void add_download(Connection& c, std::uint64_t n);

  std::uint64_t upload_total() const { return upload_total_.load(); }
  std::uint64_t download_total() const { return download_total_.load(); }
  std::vector<ConnectionView> snapshot() const;

 private:
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> open_;
};

}  // namespace vorla::kernel_standin
