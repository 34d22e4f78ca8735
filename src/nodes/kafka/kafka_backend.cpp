/*
 * Stores messages in one append-only log per topic and hands them to consumer groups by moving a
 * read position. The awaitable methods are thin wrappers that run the matching `_now` method
 * without suspending. Store-wide limits are kept in atomic counters: room is reserved before
 * something is added and given back if a later step fails. Offsets and positions are guarded by
 * the lock of their topic, so work on different topics does not contend for it.
 */
#include "nodes/kafka/kafka_backend.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text/text_hash.hpp"

namespace vantiro::nodes::kafka {

// One topic's log and its groups' positions, under the topic's own lock: an
// append and a group's read-copy-advance are each one step.
struct InMemoryKafkaBackend::Topic {
    std::mutex mutex;
    // Only ever appended to, so a message's index stays equal to its offset.
    Messages log;
    // The offset each group reads next, never above the size of the log. An entry is made on the
    // group's first read and is not removed.
    std::unordered_map<std::string, std::uint64_t, base::TextHash, std::equal_to<>> positions;
};

namespace {

// Takes `amount` of `limit` from `used`; false (and nothing taken) when it
// does not fit.
bool take(std::atomic<std::size_t>& used, std::size_t amount, std::size_t limit) {
    std::size_t now = used.load();
    do {
        // Testing `amount > limit` first keeps the subtraction from wrapping. With 8 of 10 used, 3
        // do not fit (8 > 7) but 2 do. A failed exchange reloads `now`, so the test is repeated
        // against the current count.
        if (amount > limit || now > limit - amount) return false;
    } while (!used.compare_exchange_weak(now, now + amount));
    return true;
}

NodeError full(std::size_t limit, std::string_view what) {
    return NodeError::resource_limit("kafka message store", fmt::format("{} {}", limit, what));
}

std::int64_t wall_clock_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

InMemoryKafkaBackend::InMemoryKafkaBackend(KafkaLimits limits) : limits_(limits) {}

// Finds the topic or creates it. Two callers may both miss it and both reserve a place; the one
// whose insert fails gives its place back, and the second lookup returns the same topic to both.
// That lookup finds an entry because topics are never removed.
NodeOutcome<std::shared_ptr<InMemoryKafkaBackend::Topic>> InMemoryKafkaBackend::topic_for_writing(
    std::string_view name) {
    if (auto found = topics_.get(name)) return std::move(*found);
    if (!take(topic_count_, 1, limits_.max_topics)) return base::unexpected(full(limits_.max_topics, "topics"));
    auto fresh = std::make_shared<Topic>();
    if (!topics_.insert_if_absent(name, std::shared_ptr<Topic>(fresh))) topic_count_.fetch_sub(1);  // made meanwhile
    return std::move(*topics_.get(name));
}

NodeOutcome<ProduceResult> InMemoryKafkaBackend::produce_now(std::string_view topic, std::optional<std::string> key,
                                                             std::string value, ValueMap headers) {
    // Headers and the topic name are not counted towards the byte limit.
    const std::size_t bytes = value.size() + (key ? key->size() : 0);
    if (!take(message_count_, 1, limits_.max_messages)) {
        return base::unexpected(full(limits_.max_messages, "messages"));
    }
    if (!take(payload_bytes_, bytes, limits_.max_payload_bytes)) {
        message_count_.fetch_sub(1);
        return base::unexpected(full(limits_.max_payload_bytes, "payload bytes"));
    }
    // Comes after both reservations, so a message refused for lack of room does not leave a new
    // empty topic behind.
    auto log = topic_for_writing(topic);
    if (!log) {
        message_count_.fetch_sub(1);
        payload_bytes_.fetch_sub(bytes);
        return base::unexpected(std::move(log.error()));
    }
    Topic& t = **log;
    std::lock_guard lock(t.mutex);
    // Read under the same lock as the append, so two producers cannot get the same offset.
    const std::uint64_t offset = t.log.size();
    t.log.push_back(KafkaMessage{std::string(topic), std::move(key), std::move(value), std::move(headers), 0, offset,
                                 wall_clock_millis()});
    return ProduceResult{std::string(topic), 0, offset};
}

NodeOutcome<Messages> InMemoryKafkaBackend::consume_now(std::string_view topic, std::string_view group_id,
                                                        std::uint64_t max_count) {
    const auto found = topics_.get(topic);
    if (!found) return Messages{};
    Topic& t = **found;
    std::lock_guard lock(t.mutex);
    auto position = t.positions.find(group_id);
    // A new group starts at offset 0 and so sees everything already in the log. Its position is
    // recorded even when `max_count` is 0.
    if (position == t.positions.end()) {
        if (!take(position_count_, 1, limits_.max_positions)) {
            return base::unexpected(full(limits_.max_positions, "consumer group positions"));
        }
        position = t.positions.emplace(std::string(group_id), 0).first;
    }
    const std::uint64_t start = position->second;
    const std::uint64_t length = t.log.size();
    const std::uint64_t room = length - start;
    // Adding the smaller of the two cannot overflow, even for the largest count, which consume_all
    // passes. With 7 messages, position 5 and a maximum of 10, `room` is 2 and `end` is 7.
    const std::uint64_t end = start + std::min(room, max_count);
    Messages out(t.log.begin() + static_cast<std::ptrdiff_t>(start), t.log.begin() + static_cast<std::ptrdiff_t>(end));
    // Moved only after the copy is complete, so an exception while copying leaves the messages
    // unread.
    position->second = end;
    return out;
}

// Succeeds without changing anything when the topic exists.
NodeOutcome<base::Unit> InMemoryKafkaBackend::create_topic_now(std::string_view topic) {
    auto log = topic_for_writing(topic);
    if (!log) return base::unexpected(std::move(log.error()));
    return base::Unit{};
}

std::vector<std::string> InMemoryKafkaBackend::list_topics_now() const {
    std::vector<std::string> names;
    topics_.for_each([&](const std::string& name, const std::shared_ptr<Topic>&) { names.push_back(name); });
    return names;
}

boost::asio::awaitable<NodeOutcome<ProduceResult>> InMemoryKafkaBackend::produce(std::string topic,
                                                                                 std::optional<std::string> key,
                                                                                 std::string value, ValueMap headers) {
    // The body starts only when the result is awaited, so the arguments are held by value in the
    // coroutine and the view passed on here refers to that copy.
    co_return produce_now(topic, std::move(key), std::move(value), std::move(headers));
}

boost::asio::awaitable<NodeOutcome<Messages>> InMemoryKafkaBackend::consume(std::string topic, std::string group_id,
                                                                            std::uint64_t max_count) {
    co_return consume_now(topic, group_id, max_count);
}

boost::asio::awaitable<NodeOutcome<Messages>> InMemoryKafkaBackend::consume_all(std::string topic,
                                                                                std::string group_id) {
    co_return consume_now(topic, group_id, std::numeric_limits<std::uint64_t>::max());
}

boost::asio::awaitable<NodeOutcome<base::Unit>> InMemoryKafkaBackend::create_topic(std::string topic) {
    co_return create_topic_now(topic);
}

boost::asio::awaitable<NodeOutcome<std::vector<std::string>>> InMemoryKafkaBackend::list_topics() {
    co_return list_topics_now();
}

}  // namespace vantiro::nodes::kafka
