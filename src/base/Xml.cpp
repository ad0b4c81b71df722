#include "base/Xml.h"

#include <expat.h>
#include <unicode/ucnv.h>

#include <array>
#include <climits>
#include <memory>
#include <new>
#include <exception>
#include <optional>

namespace tandrel {

namespace {

constexpr char kSeparator = '\n';

// Fills the three names of an element or attribute in place. expat reports "uri\nlocal\nprefix",
// "uri\nlocal" or "local"; the strings are assigned, not rebuilt, so their buffers serve the whole
// document.
void splitName(const XML_Char* raw, std::string& localName, std::string& namespaceURI, std::string& qualifiedName) {
    const std::string_view name(raw);
    const auto first = name.find(kSeparator);
    if (first == std::string_view::npos) {
        localName.assign(name);
        namespaceURI.clear();
        qualifiedName.assign(name);
        return;
    }
    const auto second = name.find(kSeparator, first + 1);
    namespaceURI.assign(name.substr(0, first));
    if (second == std::string_view::npos) {
        localName.assign(name.substr(first + 1));
        qualifiedName.assign(localName);
    } else {
        localName.assign(name.substr(first + 1, second - first - 1));
        qualifiedName.assign(name.substr(second + 1)).append(1, ':').append(localName);
    }
}

// Documents in an encoding expat does not know itself (windows-1252, ISO-8859-x, KOI8-R, Shift_JIS,
// EUC-KR, Big5, ...) are read through the ICU converter of that name. expat takes a table of what
// each first byte is: a character, the start of a sequence of 2 to 4 bytes (converted by the
// callback below), or invalid. An encoding whose sequence length the first byte does not decide,
// or that changes the meaning of ASCII bytes, is refused.

// One byte sequence read by the converter: the character, or nothing when it is not exactly one
// valid character.
std::optional<UChar32> convertSequence(UConverter* converter, const char* bytes, int length) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    const char* source = bytes;
    const UChar32 codePoint = ucnv_getNextUChar(converter, &source, bytes + length, &status);
    if (U_FAILURE(status) || source != bytes + length) return std::nullopt;
    return codePoint;
}

// The length of the sequences this first byte starts, found by trying trail bytes; 0 when none reads.
int sequenceLength(UConverter* converter, unsigned char first) {
    char bytes[4] = {static_cast<char>(first)};
    for (int trail = 0x21; trail <= 0xfe; ++trail) {
        bytes[1] = static_cast<char>(trail);
        if (convertSequence(converter, bytes, 2)) return 2;
    }
    for (int second = 0xa1; second <= 0xfe; ++second) {
        bytes[1] = static_cast<char>(second);
        for (int third = 0xa1; third <= 0xfe; ++third) {
            bytes[2] = static_cast<char>(third);
            if (convertSequence(converter, bytes, 3)) return 3;
        }
    }
    return 0;
}

// What the conversion callback needs: the converter and the sequence length of each first byte.
struct ICUEncoding {
    UConverter* converter = nullptr;
    std::array<int, 256> lengths{};
};

int XMLCALL convertWithICU(void* data, const char* bytes) {
    auto& encoding = *static_cast<ICUEncoding*>(data);
    const int length = encoding.lengths[static_cast<unsigned char>(bytes[0])];
    return convertSequence(encoding.converter, bytes, length).value_or(-1);
}

void XMLCALL releaseICUEncoding(void* data) {
    auto* encoding = static_cast<ICUEncoding*>(data);
    ucnv_close(encoding->converter);
    delete encoding;
}

int XMLCALL onUnknownEncoding(void* /*data*/, const XML_Char* name, XML_Encoding* info) {
    UErrorCode status = U_ZERO_ERROR;
    auto encoding = std::make_unique<ICUEncoding>();
    encoding->converter = ucnv_open(name, &status);
    if (U_FAILURE(status) || encoding->converter == nullptr) return XML_STATUS_ERROR;
    ucnv_setToUCallBack(encoding->converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const bool multiByte = ucnv_getMaxCharSize(encoding->converter) > 1;
    // Only stateless encodings: a shift state would change what later bytes mean.
    const UConverterType type = ucnv_getType(encoding->converter);
    bool usable = U_SUCCESS(status) && type != UCNV_ISO_2022 && type != UCNV_UTF7 && type != UCNV_HZ &&
                  type != UCNV_IMAP_MAILBOX && type != UCNV_SCSU && type != UCNV_BOCU1 && type != UCNV_EBCDIC_STATEFUL;
    for (int byte = 0; usable && byte < 256; ++byte) {
        const char single = static_cast<char>(byte);
        const auto codePoint = convertSequence(encoding->converter, &single, 1);
        if (byte < 0x80) {
            // expat requires the ASCII bytes to keep their meaning in any encoding it is given; of the
            // control codes only tab and the line ends can stand in XML (some tables swap others).
            const bool markup = byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte < 0x7f);
            usable = !markup || codePoint == byte;
            info->map[byte] = byte;
        } else if (codePoint) {
            info->map[byte] = *codePoint;
            encoding->lengths[byte] = 1;
        } else if (const int length = multiByte ? sequenceLength(encoding->converter, static_cast<unsigned char>(byte)) : 0;
                   length > 1) {
            info->map[byte] = -length;
            encoding->lengths[byte] = length;
        } else {
            info->map[byte] = -1;
        }
    }
    if (!usable) {
        ucnv_close(encoding->converter);
        return XML_STATUS_ERROR;
    }
    if (multiByte) {
        info->data = encoding.release();
        info->convert = &convertWithICU;
        info->release = &releaseICUEncoding;
    } else {
        ucnv_close(encoding->converter);
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
    }
    return XML_STATUS_OK;
}

class Session {
public:
    Session(XML_Parser parser, XmlEventHandler& handler, const XmlLimits& limits)
        : parser_(parser), handler_(handler), limits_(limits), handlerText_(handler.textBuffer()) {}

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

    // The handler sees a view of the buffer, which keeps its capacity for the next run of text.
    void flushText() {
        if (text_.empty()) return;
        guarded([&] { handler_.characters(text_); });
        text_.clear();
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& self = *static_cast<Session*>(data);
        self.flushText();
        if (++self.depth_ > self.limits_.maxDepth) {
            self.fail(XmlError::Kind::tooDeep,
                      "The XML is nested deeper than " + std::to_string(self.limits_.maxDepth) + " elements.");
            return;
        }
        self.fillName(name);
        // Most elements have no attributes: they get an empty list, and the filled entries stay in
        // place for the next element that has some.
        static const std::vector<XmlAttribute> kNoAttributes;
        const bool none = *attributes == nullptr;
        if (!none) self.fillAttributes(attributes);
        self.guarded([&] {
            self.handler_.startElement(self.localName_, self.namespaceURI_, self.qualifiedName_,
                                       none ? kNoAttributes : self.attributes_);
        });
    }

    static void XMLCALL onEnd(void* data, const XML_Char* name) {
        auto& self = *static_cast<Session*>(data);
        self.flushText();
        if (self.depth_ > 0) --self.depth_;
        self.fillName(name);
        self.guarded([&] { self.handler_.endElement(self.localName_, self.namespaceURI_, self.qualifiedName_); });
    }

    static void XMLCALL onCharacters(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<Session*>(data);
        if (self.error_ || self.exception_) return;
        std::string& buffer =
            self.handlerText_ != nullptr ? *self.handlerText_ : self.inCdata_ ? self.cdata_ : self.text_;
        try {
            buffer.append(text, static_cast<std::size_t>(length));
        } catch (...) {
            self.exception_ = std::current_exception();
            XML_StopParser(self.parser_, XML_FALSE);
        }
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
        if (self.handlerText_ != nullptr) return;  // the section went straight to the handler's text
        self.guarded([&] { self.handler_.cdata(self.cdata_); });
        self.cdata_.clear();
    }

    static void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Session*>(data)->fail(XmlError::Kind::entitiesRefused,
                                          "The XML declares entities, which are not accepted.");
    }

    // An element's names are views of expat's name text, which lives through the callback; only a
    // prefixed name is put together ("sparkle:version") in a buffer of our own.
    void fillName(const XML_Char* raw) {
        const std::string_view name(raw);
        const auto first = name.find(kSeparator);
        if (first == std::string_view::npos) {
            localName_ = name;
            namespaceURI_ = {};
            qualifiedName_ = name;
            return;
        }
        const auto second = name.find(kSeparator, first + 1);
        namespaceURI_ = name.substr(0, first);
        if (second == std::string_view::npos) {
            localName_ = name.substr(first + 1);
            qualifiedName_ = localName_;
        } else {
            localName_ = name.substr(first + 1, second - first - 1);
            // "prefix:local" written in place: the buffer only grows, so after the longest name has
            // been seen no element allocates.
            const std::string_view prefix = name.substr(second + 1);
            const std::size_t length = prefix.size() + 1 + localName_.size();
            if (qualifiedBuffer_.size() < length) qualifiedBuffer_.resize(length);
            char* out = qualifiedBuffer_.data();
            prefix.copy(out, prefix.size());
            out[prefix.size()] = ':';
            localName_.copy(out + prefix.size() + 1, localName_.size());
            qualifiedName_ = std::string_view(out, length);
        }
    }

    // The attribute list is refilled in place for every element. Entries beyond the current count
    // wait in spare_ with their buffers, so a document allocates for its widest element only once.
    void fillAttributes(const XML_Char** attributes) {
        std::size_t count = 0;
        for (const XML_Char** at = attributes; *at != nullptr; at += 2) ++count;
        while (attributes_.size() > count) {
            spare_.push_back(std::move(attributes_.back()));
            attributes_.pop_back();
        }
        while (attributes_.size() < count) {
            // An entry taken from spare_ still holds the names it had before, which rawNames_ knows
            // for its place: it was spared from the same place.
            if (spare_.empty()) {
                attributes_.emplace_back();
                if (rawNames_.size() >= attributes_.size()) rawNames_[attributes_.size() - 1].clear();
            } else {
                attributes_.push_back(std::move(spare_.back()));
                spare_.pop_back();
            }
        }
        if (rawNames_.size() < count) rawNames_.resize(count);
        std::size_t index = 0;
        for (const XML_Char** at = attributes; *at != nullptr; at += 2, ++index) {
            XmlAttribute& attribute = attributes_[index];
            // Elements of one kind list the same attributes in the same order, so a name is split
            // only when it differs from the one last read at its place.
            const std::string_view raw(at[0]);
            if (rawNames_[index] != raw) {
                splitName(at[0], attribute.localName, attribute.namespaceURI, attribute.qualifiedName);
                rawNames_[index].assign(raw);
            }
            attribute.value.assign(at[1]);
        }
    }

    std::optional<XmlError>& error() { return error_; }
    std::exception_ptr exception() const { return exception_; }

private:
    XML_Parser parser_;
    XmlEventHandler& handler_;
    const XmlLimits& limits_;
    std::string* const handlerText_;  // the handler's own text buffer, or null: text_ and cdata_ gather it
    std::size_t depth_ = 0;
    bool inCdata_ = false;
    std::string text_;
    std::string cdata_;
    std::string_view localName_;
    std::string_view namespaceURI_;
    std::string_view qualifiedName_;
    std::string qualifiedBuffer_;
    std::vector<XmlAttribute> attributes_;
    std::vector<XmlAttribute> spare_;
    std::vector<std::string> rawNames_;  // expat's name text of the attribute last split at each place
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
    XML_SetUnknownEncodingHandler(parser, &onUnknownEncoding, nullptr);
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
