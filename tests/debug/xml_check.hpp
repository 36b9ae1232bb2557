#pragma once
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumidrift::sim::testing {

// A strict little XML reader for checking generated documents: elements, quoted attributes,
// text, comments, the prolog, the five predefined entities and numeric character references.
// Anything else, or a tag that does not close, is an error.
struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<std::unique_ptr<XmlElement>> children;
    std::string text;

    // Every descendant (and self) with this tag name, in document order.
    void find_all(std::string_view tag, std::vector<const XmlElement*>& out) const {
        if (name == tag) out.push_back(this);
        for (auto& c : children) c->find_all(tag, out);
    }
};

class XmlReader {
public:
    explicit XmlReader(std::string_view doc) : s_(doc) {}

    std::unique_ptr<XmlElement> parse() {
        skip_ws();
        if (starts("<?xml")) {
            const auto end = s_.find("?>", i_);
            if (end == std::string_view::npos) return fail("prolog not closed");
            i_ = end + 2;
        }
        skip_misc();
        auto root = element();
        if (!root) return nullptr;
        skip_misc();
        if (i_ != s_.size()) return fail("content after the root element");
        return root;
    }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<XmlElement> fail(std::string why) {
        if (error_.empty()) error_ = why + " at offset " + std::to_string(i_);
        return nullptr;
    }
    bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
    void skip_ws() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    void skip_misc() {
        for (;;) {
            skip_ws();
            if (!starts("<!--")) return;
            const auto end = s_.find("-->", i_);
            if (end == std::string_view::npos) return;
            i_ = end + 3;
        }
    }
    std::string name() {
        const std::size_t b = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '_' ||
                                  s_[i_] == ':' || s_[i_] == '.'))
            ++i_;
        return std::string(s_.substr(b, i_ - b));
    }
    std::optional<std::string> text_until(char stop) {
        std::string out;
        while (i_ < s_.size() && s_[i_] != stop) {
            if (s_[i_] == '<' && stop != '<') return std::nullopt;
            if (s_[i_] == '&') {
                const auto semi = s_.find(';', i_);
                if (semi == std::string_view::npos) return std::nullopt;
                const std::string_view ent = s_.substr(i_ + 1, semi - i_ - 1);
                if (ent == "amp")
                    out += '&';
                else if (ent == "lt")
                    out += '<';
                else if (ent == "gt")
                    out += '>';
                else if (ent == "quot")
                    out += '"';
                else if (ent == "apos")
                    out += '\'';
                else if (ent.size() > 1 && ent[0] == '#')
                    out += '?';
                else
                    return std::nullopt;
                i_ = semi + 1;
            } else {
                out += s_[i_++];
            }
        }
        return out;
    }
    std::unique_ptr<XmlElement> element() {
        if (!starts("<")) return fail("expected an element");
        ++i_;
        auto e = std::make_unique<XmlElement>();
        e->name = name();
        if (e->name.empty()) return fail("element without a name");
        for (;;) {
            skip_ws();
            if (starts("/>")) {
                i_ += 2;
                return e;
            }
            if (starts(">")) {
                ++i_;
                break;
            }
            const std::string attr = name();
            if (attr.empty()) return fail("bad attribute in <" + e->name + ">");
            skip_ws();
            if (!starts("=")) return fail("attribute without a value");
            ++i_;
            skip_ws();
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail("attribute value not quoted");
            const char q = s_[i_++];
            auto v = text_until(q);
            if (!v || i_ >= s_.size()) return fail("bad attribute value");
            ++i_;
            if (!e->attrs.emplace(attr, *v).second) return fail("duplicate attribute " + attr);
        }
        for (;;) {
            auto t = text_until('<');
            if (!t) return fail("bad text in <" + e->name + ">");
            e->text += *t;
            if (i_ >= s_.size()) return fail("<" + e->name + "> not closed");
            if (starts("<!--")) {
                skip_misc();
                continue;
            }
            if (starts("</")) {
                i_ += 2;
                if (name() != e->name) return fail("mismatched end tag for <" + e->name + ">");
                skip_ws();
                if (!starts(">")) return fail("bad end tag");
                ++i_;
                return e;
            }
            auto child = element();
            if (!child) return nullptr;
            e->children.push_back(std::move(child));
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string error_;
};

}  // namespace lumidrift::sim::testing
