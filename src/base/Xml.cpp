#include "base/Xml.h"

#include <expat.h>

#include <climits>
#include <new>
#include <exception>
#include <optional>

namespace tandrel {

namespace {

constexpr char kSeparator = '\n';

struct ExpandedName {
    std::string localName;
    std::string namespaceURI;
    std::string qualifiedName;
};

// expat reports "uri\nlocal\nprefix", "uri\nlocal" or "local".
ExpandedName splitName(const XML_Char* raw) {
    const std::string_view name(raw);
    const auto first = name.find(kSeparator);
    if (first == std::string_view::npos) return {std::string(name), {}, std::string(name)};
    const auto second = name.find(kSeparator, first + 1);
    ExpandedName out;
    out.namespaceURI = std::string(name.substr(0, first));
    if (second == std::string_view::npos) {
        out.localName = std::string(name.substr(first + 1));
        out.qualifiedName = out.localName;
    } else {
        out.localName = std::string(name.substr(first + 1, second - first - 1));
        out.qualifiedName = std::string(name.substr(second + 1)) + ":" + out.localName;
    }
    return out;
}

class Session {
public:
    Session(XML_Parser parser, XmlEventHandler& handler, const XmlLimits& limits)
        : parser_(parser), handler_(handler), limits_(limits) {}

    void fail(XmlError::Kind kind, std::string message) {
        if (!error_) {
            error_ = XmlError{kind, std::move(message), static_cast<std::size_t>(XML_GetCurrentLineNumber(parser_)),
                              static_cast<std::size_t>(XML_GetCurrentColumnNumber(parser_))};
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    // Runs one handler call, turning an exception or a stop request into the end of parsing.
    template <class F>
    void guarded(F&& call) {
        if (error_ || exception_) return;
        try {
            call();
            if (handler_.shouldStop()) fail(XmlError::Kind::stoppedByHandler, "Reading the XML was stopped.");
        } catch (...) {
            exception_ = std::current_exception();
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    void flushText() {
        if (text_.empty()) return;
        std::string text;
        text.swap(text_);
        guarded([&] { handler_.characters(text); });
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& self = *static_cast<Session*>(data);
        self.flushText();
        if (++self.depth_ > self.limits_.maxDepth) {
            self.fail(XmlError::Kind::tooDeep,
                      "The XML is nested deeper than " + std::to_string(self.limits_.maxDepth) + " elements.");
            return;
        }
        const ExpandedName element = splitName(name);
        std::vector<XmlAttribute> list;
        for (const XML_Char** at = attributes; *at != nullptr; at += 2) {
            ExpandedName attribute = splitName(at[0]);
            list.push_back({std::move(attribute.localName), std::move(attribute.namespaceURI),
                            std::move(attribute.qualifiedName), at[1]});
        }
        self.guarded(
            [&] { self.handler_.startElement(element.localName, element.namespaceURI, element.qualifiedName, list); });
    }

    static void XMLCALL onEnd(void* data, const XML_Char* name) {
        auto& self = *static_cast<Session*>(data);
        self.flushText();
        if (self.depth_ > 0) --self.depth_;
        const ExpandedName element = splitName(name);
        self.guarded([&] { self.handler_.endElement(element.localName, element.namespaceURI, element.qualifiedName); });
    }

    static void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<Session*>(data);
        (self.inCdata_ ? self.cdata_ : self.text_).append(text, static_cast<std::size_t>(length));
    }

    static void XMLCALL onStartCdata(void* data) {
        auto& self = *static_cast<Session*>(data);
        self.flushText();
        self.inCdata_ = true;
        self.cdata_.clear();
    }

    static void XMLCALL onEndCdata(void* data) {
        auto& self = *static_cast<Session*>(data);
        self.inCdata_ = false;
        std::string text;
        text.swap(self.cdata_);
        self.guarded([&] { self.handler_.cdata(text); });
    }

    static void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Session*>(data)->fail(XmlError::Kind::entitiesRefused,
                                          "The XML declares entities, which are not accepted.");
    }

    std::optional<XmlError>& error() { return error_; }
    std::exception_ptr exception() const { return exception_; }

private:
    XML_Parser parser_;
    XmlEventHandler& handler_;
    const XmlLimits& limits_;
    std::size_t depth_ = 0;
    bool inCdata_ = false;
    std::string text_;
    std::string cdata_;
    std::optional<XmlError> error_;
    std::exception_ptr exception_;
};

}  // namespace

const XmlAttribute* findAttribute(const std::vector<XmlAttribute>& attributes, std::string_view qualifiedName) {
    for (const auto& attribute : attributes)
        if (attribute.qualifiedName == qualifiedName) return &attribute;
    return nullptr;
}

std::optional<std::string> attributeValue(const std::vector<XmlAttribute>& attributes, std::string_view qualifiedName) {
    if (const XmlAttribute* found = findAttribute(attributes, qualifiedName)) return found->value;
    return std::nullopt;
}

const XmlAttribute* findAttribute(const std::vector<XmlAttribute>& attributes, std::string_view namespaceURI,
                                  std::string_view localName) {
    for (const auto& attribute : attributes)
        if (attribute.namespaceURI == namespaceURI && attribute.localName == localName) return &attribute;
    return nullptr;
}

std::expected<void, XmlError> parseXml(std::string_view document, XmlEventHandler& handler, XmlLimits limits,
                                       XmlNamespaces namespaces) {
    if (document.size() > limits.maxBytes || document.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(XmlError{XmlError::Kind::tooLarge, "The XML is larger than the limit of " +
                                                                      std::to_string(limits.maxBytes) + " bytes."});
    }
    const bool processNamespaces = namespaces == XmlNamespaces::process;
    XML_Parser parser = processNamespaces ? XML_ParserCreateNS(nullptr, kSeparator) : XML_ParserCreate(nullptr);
    if (parser == nullptr) throw std::bad_alloc();
    Session session(parser, handler, limits);
    XML_SetUserData(parser, &session);
    if (processNamespaces) XML_SetReturnNSTriplet(parser, 1);
    XML_SetElementHandler(parser, &Session::onStart, &Session::onEnd);
    XML_SetCharacterDataHandler(parser, &Session::onCharacters);
    XML_SetCdataSectionHandler(parser, &Session::onStartCdata, &Session::onEndCdata);
    XML_SetEntityDeclHandler(parser, &Session::onEntityDeclaration);
    // Never read an external DTD or parameter entity.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    const XML_Status status = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
    if (status == XML_STATUS_OK) session.flushText();

    std::optional<XmlError> failure;
    if (session.error()) {
        failure = std::move(session.error());
        failure->message += " (line " + std::to_string(failure->line) + ")";
    } else if (status != XML_STATUS_OK && !session.exception()) {
        const auto line = static_cast<std::size_t>(XML_GetCurrentLineNumber(parser));
        const auto column = static_cast<std::size_t>(XML_GetCurrentColumnNumber(parser));
        failure = XmlError{XmlError::Kind::malformed,
                           std::string("The XML is not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                               " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")",
                           line, column};
    }
    const std::exception_ptr exception = session.exception();
    XML_ParserFree(parser);
    if (exception) std::rethrow_exception(exception);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace tandrel
