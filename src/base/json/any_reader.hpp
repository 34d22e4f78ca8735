#pragma once
// Reads any JSON value into a tree, one routine for every tree type: the
// tree is made by a builder.
//
//   struct Builder {
//       using Node = ...;    // one value of the tree
//       using Key = ...;     // one object key
//       using Object = ...;  // the members of one object
//       // Scalars are appended to the open container's nodes in place.
//       void null(std::vector<Node>&);
//       void boolean(std::vector<Node>&, bool);
//       void number(std::vector<Node>&, const Number&);
//       void string(std::vector<Node>&, std::string_view);  // valid only during the call
//       Key key(std::string_view);                          // likewise
//       Node array(std::span<Node> items);                  // may move from the items
//       Object members(std::span<Key>, std::span<Node>);    // text order, repeats kept
//       Node object(Object);
//   };
//
// The walk is iterative over the reader's primitives, so the messages and
// positions are the reader's own and the nesting budget is the document's.
// Open containers keep their finished children on two stacks per thread
// (nodes and keys); a container is built in one piece, at its exact size,
// when it closes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exit_safe_thread_local.hpp"
#include "base/json/reader.hpp"

namespace vantiro::base::json {

namespace detail {

template <class Node, class Key>
struct AnyStacks {
    std::vector<Node> nodes;
    std::vector<Key> keys;

    // Stacks grown by a very wide document are not kept for the life of
    // the thread.
    void trim() {
        constexpr std::size_t kKeepBytes = std::size_t{512} << 10;
        if (nodes.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(nodes);
        if (keys.capacity() * sizeof(Key) > kKeepBytes) std::vector<Key>().swap(keys);
    }
};

template <class Node>
Node take_last(std::vector<Node>& nodes);

// kTopObject: the document must be an object (refused with `expected`
// otherwise) and its members are returned unwrapped.
template <bool kTopObject, class B>
auto read_tree(Reader& r, B& b, std::string_view expected)
    -> JResult<std::conditional_t<kTopObject, typename B::Object, typename B::Node>> {
    using Node = typename B::Node;
    using Key = typename B::Key;
    using Out = std::conditional_t<kTopObject, typename B::Object, typename B::Node>;

    // Per thread and per tree type. Re-entrant: every walk works above the
    // sizes it found and truncates back to them. A walk after the thread's
    // stacks were destroyed (from a thread_local destructor at the thread's
    // exit) takes stacks of its own.
    AnyStacks<Node, Key> spare;
    AnyStacks<Node, Key>* kept = base::exit_safe_thread_local<AnyStacks<Node, Key>>();
    AnyStacks<Node, Key>& stacks = kept != nullptr ? *kept : spare;
    std::vector<Node>& nodes = stacks.nodes;
    std::vector<Key>& keys = stacks.keys;
    const std::size_t nodes_base = nodes.size();
    const std::size_t keys_base = keys.size();
    // Whatever way the walk ends (a builder may throw), the stacks go back
    // to the sizes it found.
    struct Restore {
        AnyStacks<Node, Key>& stacks;
        std::size_t nodes_base, keys_base;
        ~Restore() {
            if (stacks.nodes.size() > nodes_base) stacks.nodes.resize(nodes_base);
            if (stacks.keys.size() > keys_base) stacks.keys.resize(keys_base);
            if (nodes_base == 0 && keys_base == 0) stacks.trim();
        }
    } restore{stacks, nodes_base, keys_base};

    struct Frame {
        std::size_t nodes;
        std::size_t keys;
        bool object;
    };
    std::array<Frame, Reader::kDepthBudget> frames;
    std::size_t depth = 0;

    auto fail = [&](JsonError e) -> JResult<Out> {
        while (depth > 0) {
            r.leave_container();
            --depth;
        }
        return unexpected(r.fix_position(std::move(e)));
    };
    auto open = [&](bool object) -> JResult<Unit> {
        if (auto e = r.enter_container(); !e) return e;
        frames[depth++] = Frame{nodes.size(), keys.size(), object};
        return Unit{};
    };

    if constexpr (kTopObject) {
        if (auto e = r.begin_map(expected); !e) return fail(std::move(e.error()));
        frames[depth++] = Frame{nodes.size(), keys.size(), true};
    }

    // Each pass reads one value at the reader's position onto the nodes,
    // or closes the innermost container when the top of the loop finds it
    // ended. A finished document is the one node above the base.
    bool need_value = !kTopObject;
    while (true) {
        if (need_value) {
            int c = r.parse_whitespace();
            switch (c) {
                case 'n':
                    r.eat();
                    if (auto e = r.parse_ident("ull"); !e) return fail(std::move(e.error()));
                    b.null(nodes);
                    break;
                case 't':
                    r.eat();
                    if (auto e = r.parse_ident("rue"); !e) return fail(std::move(e.error()));
                    b.boolean(nodes, true);
                    break;
                case 'f':
                    r.eat();
                    if (auto e = r.parse_ident("alse"); !e) return fail(std::move(e.error()));
                    b.boolean(nodes, false);
                    break;
                case '"': {
                    r.eat();
                    auto s = r.parse_str_body();
                    if (!s) return fail(std::move(s.error()));
                    b.string(nodes, *s);
                    break;
                }
                case '[':
                case '{':
                    if (auto e = open(c == '{'); !e) return fail(std::move(e.error()));
                    need_value = false;
                    continue;
                default: {
                    if (c < 0) return fail(r.peek_error(msg::eof_value));
                    const bool positive = c != '-';
                    if (!positive) {
                        r.eat();
                    } else if (c < '0' || c > '9') {
                        return fail(r.peek_error(msg::expected_value));
                    }
                    auto n = r.parse_number_after_sign(positive);
                    if (!n) return fail(std::move(n.error()));
                    b.number(nodes, *n);
                    break;
                }
            }
            if constexpr (!kTopObject) {
                if (depth == 0) return Out(take_last(nodes));
            }
        }
        // A value of the innermost container is complete (or it was just
        // opened): the next element or member, or its end.
        Frame& f = frames[depth - 1];
        Node node;
        if (!f.object) {
            auto more = r.next_element();
            if (!more) return fail(std::move(more.error()));
            if (*more) {
                need_value = true;
                continue;
            }
            node = b.array(std::span<Node>(nodes.data() + f.nodes, nodes.size() - f.nodes));
            nodes.resize(f.nodes);
            if (auto e = r.end_seq(); !e) return fail(std::move(e.error()));
        } else {
            if (std::string_view plain; r.take_plain_key(plain)) {
                keys.push_back(b.key(plain));
                need_value = true;
                continue;
            }
            auto key = r.next_key();
            if (!key) return fail(std::move(key.error()));
            if (*key) {
                keys.push_back(b.key(**key));
                if (auto e = r.parse_object_colon(); !e) return fail(std::move(e.error()));
                need_value = true;
                continue;
            }
            auto members = b.members(std::span<Key>(keys.data() + f.keys, keys.size() - f.keys),
                                     std::span<Node>(nodes.data() + f.nodes, nodes.size() - f.nodes));
            nodes.resize(f.nodes);
            keys.resize(f.keys);
            if (auto e = r.end_map(); !e) return fail(std::move(e.error()));
            if constexpr (kTopObject) {
                if (depth == 1) return Out(std::move(members));
            }
            node = b.object(std::move(members));
        }
        --depth;
        if constexpr (!kTopObject) {
            if (depth == 0) return Out(std::move(node));
        }
        nodes.push_back(std::move(node));
        need_value = false;
    }
}

template <class Node>
Node take_last(std::vector<Node>& nodes) {
    Node node = std::move(nodes.back());
    nodes.pop_back();
    return node;
}

}  // namespace detail

// Reads one value of any kind at the reader's position (sharing the
// document's position and nesting budget).
template <class B>
JResult<typename B::Node> read_any(Reader& r, B& builder) {
    return detail::read_tree<false>(r, builder, {});
}

// Reads one object at the reader's position; anything else is an invalid
// type naming `expected`.
template <class B>
JResult<typename B::Object> read_any_object(Reader& r, B& builder, std::string_view expected) {
    return detail::read_tree<true>(r, builder, expected);
}

}  // namespace vantiro::base::json
