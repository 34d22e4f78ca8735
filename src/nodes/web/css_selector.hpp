#pragma once
// CSS selectors over a parsed HTML document (gumbo's tree).
//
// Supported: type and universal selectors, #id, .class, attribute tests
// ([a], =, ~=, |=, ^=, $=, *=, with the "i" and "s" flags), the combinators
// descendant, ">", "+" and "~", selector lists, and the pseudo-classes
// :root, :empty, :first-child, :last-child, :only-child, :first-of-type,
// :last-of-type, :only-of-type, :nth-child(), :nth-last-child(),
// :nth-of-type(), :nth-last-of-type(), :not(), :is() and :where(). Element
// and attribute names of HTML elements compare without letter case.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "base/result.hpp"

namespace vantiro::nodes::web {

struct ComplexSelector;

class SelectorList {
public:
    // The parsed list, or a description of the first problem.
    static base::Result<SelectorList, std::string> parse(std::string_view text);

    // Whether `element` (a GUMBO_NODE_ELEMENT or GUMBO_NODE_TEMPLATE node)
    // matches any selector of the list.
    bool matches(const GumboNode* element) const;

    SelectorList();
    ~SelectorList();
    SelectorList(SelectorList&&) noexcept;
    SelectorList& operator=(SelectorList&&) noexcept;

private:
    std::vector<ComplexSelector> alternatives_;
    friend class SelectorParser;
};

}  // namespace vantiro::nodes::web
