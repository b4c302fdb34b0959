#pragma once

// The byte stream under corrin's WebSockets: a connection's TCP stream that also takes whole
// WebSocket frames built beside the WebSocket layer and sends them ahead of that layer's next
// write, in the same send. A deployment stream puts all but the last event of a batch this way and
// writes the last through the WebSocket layer, so a batch of messages leaves in one send. The
// layer's own writes (messages, control frames, the close) always go after what was put, and
// frames are put only between the layer's writes, so no two frames ever interleave. Internal to
// corrin/ws; used on its connection's strand only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kivo::ws {

class FrameStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit FrameStream(next_layer_type stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() { return stream_; }

  // Queues payload as one final, unmasked text frame, framed as the WebSocket layer frames a
  // server's message that it does not fragment, to be sent ahead of the layer's next write.
  // False, and nothing queued, while a write of the layer is under way: bytes put then could
  // land inside its frame.
  bool PutTextFrame(std::string_view payload);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Sends what was put, then all of buffers (never a part: the layer's next write then always
  // starts at a frame's boundary), and reports the bytes of buffers.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, stream_);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    FrameStream& s;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      namespace asio = boost::asio;
      if (!started) {
        started = true;
        s.writing_ = true;
        // What was put stays in the stream, which outlives the write, while the kernel takes it.
        s.sending_.swap(s.put_);
        asio::async_write(s.stream_, boost::beast::buffers_cat(asio::buffer(s.sending_), buffers),
                          std::move(self));
        return;
      }
      std::size_t put = s.sending_.size();
      s.sending_.clear();
      s.writing_ = false;
      self.complete(ec, ec || n < put ? 0 : n - put);
    }
  };

  next_layer_type stream_;
  std::string put_;      // frames put since the last write
  std::string sending_;  // frames put before the write in progress
  bool writing_ = false;
};

// The WebSocket closing handshake ends the TCP stream underneath.
inline void teardown(boost::beast::role_type role, FrameStream& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace kivo::ws
