#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace xml = velk::protocol::xml;

TEST(XmlWriter, EscapingAndNoEmptyElementForm) {
    xml::XmlWriter w;
    w.element("Message", "a<b & 'd'>");
    w.element("Q", "say \"hi\"");
    w.element("Name", "");
    w.element("Lines", "a\nb\r\tc\x01");
    w.element_string("Accent", "e\xCC\x81");
    EXPECT_EQ(w.str(),
              "<Message>a&lt;b &amp; &apos;d&apos;&gt;</Message><Q>say &quot;hi&quot;</Q><Name></Name>"
              "<Lines>a\nb&#13;\tc\uFFFD</Lines><Accent>e\xCC\x81</Accent>");
}

// What XML 1.0 cannot hold (controls other than tab, line feed and carriage
// return, U+FFFE, U+FFFF) is written as U+FFFD, in text and attributes, never
// raw; its neighbours (U+FFFD, U+FFFC, U+EFBF) are themselves.
// Tab and line feed stay in a text; in an attribute they are references, so
// that a reader does not take them for blanks.
TEST(XmlWriter, OnlyXmlCharactersReachAnAnswer) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x01" "b\x1F", "a\uFFFD" "b\uFFFD"},
        {std::string("a\0b", 3), "a\uFFFDb"},
        {"x\uFFFEy\uFFFFz", "x\uFFFDy\uFFFDz"},
        {"\uFFFD\uFFFC\uEFBF\u00EF", "\uFFFD\uFFFC\uEFBF\u00EF"},
        {"\xEF\xBF", "\uFFFD"},  // a cut sequence
        {"\x7F\u0085", "\x7F\u0085"},
    };
    for (const auto& [text, written] : cases) {
        xml::XmlWriter w;
        w.element("M", text);
        w.start_with_attrs("A", {{"v", text}});
        EXPECT_EQ(w.str(), "<M>" + written + "</M><A v=\"" + written + "\">") << text;
        auto doc = xml::parse_document("<R>" + w.str() + "</A></R>");
        EXPECT_TRUE(doc) << w.str();
    }
    xml::XmlWriter w;
    w.start_with_attrs("A", {{"v", "t\tl\nc\r"}});
    w.text("t\tl\nc\r");
    EXPECT_EQ(w.str(), "<A v=\"t&#9;l&#10;c&#13;\">t\tl\nc&#13;");
}

// A key's text in a writer that allows references writes what XML cannot
// hold as a hexadecimal reference, which the lenient readers of the SDKs give
// back; a byte that is not UTF-8 has no reference and is U+FFFD still. A
// writer made without (every answer but S3's listings, and kept texts read
// again by parse_document, which refuses such references) writes U+FFFD
// whatever its text asks.
TEST(XmlWriter, KeyTextWritesUnholdableCharactersAsReferences) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x01" "b\x1F", "a&#x1;b&#x1F;"},
        {std::string("a\0b", 3), "a&#x0;b"},
        {"bell\a esc\x1B", "bell&#x7; esc&#x1B;"},
        {"x\uFFFEy\uFFFFz", "x&#xFFFE;y&#xFFFF;z"},
        {"t\tl\nc\r<&>", "t\tl\nc&#13;&lt;&amp;&gt;"},
        {"\uFFFD\uFFFC\uEFBF\u00EF", "\uFFFD\uFFFC\uEFBF\u00EF"},
        {"\xEF\xBF", "\uFFFD"},
        {"caf\xE9\x01", "caf\uFFFD&#x1;"},
    };
    for (const auto& [text, written] : cases) {
        xml::XmlWriter w(xml::Unholdable::reference);
        w.element("Key", text, xml::Unholdable::reference);
        w.text(text, xml::Unholdable::reference);
        EXPECT_EQ(w.str(), "<Key>" + written + "</Key>" + written) << text;
        std::string out;
        xml::escape_to(out, text, xml::Unholdable::reference);
        EXPECT_EQ(out, written) << text;
        xml::XmlWriter kept;
        kept.element("Key", text, xml::Unholdable::reference);
        xml::XmlWriter capped(xml::Unholdable::replacement);
        capped.element("Key", text, xml::Unholdable::reference);
        xml::XmlWriter plain(xml::Unholdable::reference);
        plain.element("Key", text);
        EXPECT_EQ(kept.str(), plain.str()) << text;
        EXPECT_EQ(capped.str(), plain.str()) << text;
        EXPECT_TRUE(xml::parse_document(kept.str())) << kept.str();
    }
}

// A text that is not UTF-8 (request bytes an answer quotes) is written as
// UTF-8 all the same: each maximal invalid sequence one U+FFFD, valid
// characters around it kept, escapes applied as ever.
TEST(XmlWriter, TextThatIsNotUtf8IsWrittenAsUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xE9\xC0\xAF", "caf\uFFFD\uFFFD\uFFFD"},
        {"\x80<&>", "\uFFFD&lt;&amp;&gt;"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE6\x97 end", "\uFFFD end"},             // a cut sequence
        {"\xE6\x97\xA5 kept", "\xE6\x97\xA5 kept"},
    };
    for (const auto& [text, written] : cases) {
        xml::XmlWriter w;
        w.element("Message", text);
        w.start_with_attrs("A", {{"v", text}});
        EXPECT_EQ(w.str(), "<Message>" + written + "</Message><A v=\"" + written + "\">") << text;
        EXPECT_EQ(xml::escape(text), written) << text;
    }
}

TEST(XmlWriter, AttributesAndNesting) {
    xml::XmlWriter w;
    w.start_with_attrs("Grantee", {{"xmlns:xsi", "x"}, {"xsi:type", "Canonical&User"}});
    w.start("ID");
    w.text("<id>");
    w.end("ID");
    w.raw("<Raw/>");
    w.end("Grantee");
    EXPECT_EQ(w.take(), "<Grantee xmlns:xsi=\"x\" xsi:type=\"Canonical&amp;User\"><ID>&lt;id&gt;</ID><Raw/></Grantee>");
}

TEST(XmlWriter, TypedElements) {
    xml::XmlWriter w;
    xml::write_i32_element(std::numeric_limits<std::int32_t>::min(), w, "A");
    xml::write_i64_element(-12, w, "B");
    xml::write_bool_element(true, w, "C");
    xml::write_blob_element("hi", w, "D");
    xml::write_timestamp_element(1700000000, w, "E");
    EXPECT_EQ(w.str(), "<A>-2147483648</A><B>-12</B><C>true</C><D>aGk=</D><E>2023-11-14T22:13:20Z</E>");

    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {2.5, "2.5"}, {3.0, "3"}, {1.0, "1"}, {0.5, "0.5"}, {1e21, "1000000000000000000000"},
        {0.1, "0.1"}, {1e-7, "0.0000001"}, {-4.25, "-4.25"}, {0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(xml::display_double(c.v), c.text);
    // The extremes fit the buffer.
    EXPECT_EQ(xml::display_double(std::numeric_limits<double>::max()).size(), 309u);
    EXPECT_EQ(xml::display_double(std::numeric_limits<double>::denorm_min()).substr(0, 4), "0.00");
}

TEST(XmlReader, ParseDocumentRefusals) {
    const std::string malformed = "MalformedXML";
    for (std::string bad : {std::string("<a>"), std::string("\xFF<a/>"), std::string("<a>\xC3</a>"),
                            std::string("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"), std::string(""),
                            std::string("<a/><b/>"), std::string("text<a/>"), std::string("<a></b>")}) {
        auto r = xml::parse_document(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, malformed);
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message,
                  "The XML you provided was not well-formed or did not validate against our published schema.");
    }
    auto ok = xml::parse_document("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>\n");
    ASSERT_TRUE(ok);
    EXPECT_STREQ(ok->document_element().name(), "a");
}

TEST(XmlReader, DepthLimit) {
    auto nest = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    EXPECT_TRUE(xml::parse_document(nest(128)));
    EXPECT_FALSE(xml::parse_document(nest(129)));
    EXPECT_FALSE(xml::parse_document(nest(100000)));
}

// A body that is not well-formed XML 1.0 is MalformedXML, wherever the
// fault lies; the same characters in comments, CDATA sections and processing
// instructions are only refused where they are raw.
TEST(XmlReader, OnlyWellFormedXmlIsRead) {
    const std::string refused[] = {
        "<T>a\x01</T>",
        std::string("<T>a\0</T>", 10),
        "<T>\uFFFE</T>",
        "<T>\uFFFF</T>",
        "<T>&#1;</T>",
        "<T>&#x1;</T>",
        "<T>&#0;</T>",
        "<T>&#xD800;</T>",
        "<T>&#xDFFF;</T>",
        "<T>&#xFFFE;</T>",
        "<T>&#65535;</T>",
        "<T>&#x110000;</T>",
        "<T>&#99999999999;</T>",
        "<T>&bogus;</T>",
        "<T>&nbsp;</T>",
        "<T>a & b</T>",
        "<T>&#;</T>",
        "<T>&#x;</T>",
        "<T>&#12a;</T>",
        "<T a=\"&bogus;\"/>",
        "<T a=\"&#1;\"/>",
        "<T><!--\x01--></T>",
        "<T><![CDATA[\x02]]></T>",
        "<T><!-- unclosed</T>",
        // Character data holds no "]]>", an element no attribute twice, a
        // comment no "--" and no "-" before its end, and the XML
        // declaration stands at the very start or nowhere.
        "<T>a]]>b</T>",
        "<T>]]></T>",
        "<T><U>x</U>]]></T>",
        "<T a=\"1\" a=\"2\"/>",
        "<T b=\"1\" a=\"0\" b=\"1\"></T>",
        "<T><!-- a -- b --></T>",
        "<T><!-- a ---></T>",
        "<!-- -- --><T/>",
        "<T><?xml version=\"1.0\"?></T>",
        "<T/><?xml version=\"1.0\"?>",
        "<!--c--><?xml version=\"1.0\"?><T/>",
        " <?xml version=\"1.0\"?><T/>",
        "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><T/>",
        "<T><?XmL x?></T>",
        "\xEF\xBB\xBF<T a=\"x\">]]></T>",
    };
    for (const auto& body : refused) {
        auto doc = xml::parse_document(body);
        ASSERT_FALSE(doc) << body;
        EXPECT_EQ(doc.error().code, "MalformedXML") << body;
    }
    const std::pair<std::string, std::string> read[] = {
        {"<T>&#9;&#10;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</T>",
         "\t\n\r \uD7FF\uE000\uFFFD\U00010000\U0010FFFF"},
        {"<T>&lt;&gt;&amp;&apos;&quot;</T>", "<>&'\""},
        {"<T><!-- &bogus; --><![CDATA[&#1;]]></T>", "&#1;"},
        {"<T><![CDATA[&#1; & &bogus;]]></T>", "&#1; & &bogus;"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><T>a\tb</T>", "a\tb"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<T>bom</T>", "bom"},
        {"\xEF\xBB\xBF<T a=\"]]>\">x</T>", "x"},
        {"<T>]]&gt; ]] &gt; ]<![CDATA[]]]]><![CDATA[>]]></T>", "]]> ]] > ]]]>"},
        {"<T a=\"]]>\" b=\"1\" c:a=\"2\" xmlns:c=\"urn:c\">x</T>", "x"},
        {"<T><!-- a - b --><?pi -- ?>keep</T>", "keep"},
    };
    for (const auto& [body, text] : read) {
        auto doc = xml::parse_document(body);
        ASSERT_TRUE(doc) << body;
        EXPECT_EQ(xml::node_text(doc->document_element()), text) << body;
    }
}

TEST(XmlReader, ChildrenAndText) {
    auto doc = xml::parse_document(
        "<Rule xmlns:o=\"urn:o\"><ID>1</ID><o:ID>2</o:ID><!--c--><Other/><ID>3</ID></Rule>");
    ASSERT_TRUE(doc);
    auto ids = xml::children_named(doc->document_element(), "ID");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(xml::node_text(ids[0]), "1");
    EXPECT_EQ(xml::node_text(ids[1]), "2");
    EXPECT_EQ(xml::node_text(ids[2]), "3");
    EXPECT_EQ(xml::node_text(xml::first_child_named(doc->document_element(), "Missing")), "");

    struct Case {
        const char* doc;
        const char* text;
    };
    const Case cases[] = {
        // Comments and processing instructions stand in the text, not
        // around it: the text is all the character data about them.
        {"<Key><!--x-->k</Key>", "k"},
        {"<Key>keep<!-- x -->.bak</Key>", "keep.bak"},
        {"<Key>a<?p x?>b<!--c--><![CDATA[c]]></Key>", "abc"},
        {"<Key>a<![CDATA[<b>]]>c<x/>d</Key>", "a<b>c"},
        {"<Key>a &amp; &#233;</Key>", "a & \xC3\xA9"},
        {"<Key>  spaced \n</Key>", "  spaced \n"},
        {"<Key><x/>after</Key>", ""},
        {"<Key/>", ""},
    };
    for (const Case& c : cases) {
        auto d = xml::parse_document(c.doc);
        ASSERT_TRUE(d) << c.doc;
        EXPECT_EQ(xml::node_text(d->document_element()), c.text) << c.doc;
    }
}

TEST(XmlReader, TypedReaders) {
    auto read = [](const char* text) {
        auto d = xml::parse_document(text);
        EXPECT_TRUE(d) << text;
        return d;
    };
    EXPECT_EQ(xml::read_i32(read("<Days>  7\n</Days>")->document_element()).value(), 7);
    EXPECT_EQ(xml::read_i32(read("<Days>\xC2\xA0+7</Days>")->document_element()).value(), 7);
    EXPECT_FALSE(xml::read_i32(read("<Days></Days>")->document_element()));
    EXPECT_FALSE(xml::read_i32(read("<Days>7d</Days>")->document_element()));
    EXPECT_FALSE(xml::read_i32(read("<Days>2147483648</Days>")->document_element()));
    EXPECT_EQ(xml::read_i64(read("<N>2147483648</N>")->document_element()).value(), 2147483648LL);
    EXPECT_EQ(xml::read_bool(read("<Enabled> true </Enabled>")->document_element()).value(), true);
    EXPECT_EQ(xml::read_bool(read("<Enabled>True</Enabled>")->document_element()).error().code, "MalformedXML");
    EXPECT_EQ(xml::read_timestamp(read("<T>2023-11-14T22:13:20.000Z</T>")->document_element()).value(), 1700000000);
    EXPECT_EQ(xml::read_timestamp(read("<T>soon</T>")->document_element()).error().code, "MalformedXML");
}

TEST(XmlReader, InvalidArgumentAndPrefixedHeaders) {
    auto e = xml::invalid_argument("x-amz-acl", "bogus");
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, "InvalidArgument");
    EXPECT_EQ(e.message, "Invalid value 'bogus' for x-amz-acl");
    EXPECT_TRUE(e.sender);
    // A value that is no UTF-8 is quoted as UTF-8.
    EXPECT_EQ(xml::invalid_argument("If-Modified-Since", "caf\xE9\xC0\xAF").message,
              "Invalid value 'caf\uFFFD\uFFFD\uFFFD' for If-Modified-Since");

    velk::core::Request r;
    r.headers = {{"x-amz-meta-b", "2"}, {"x-amz-meta-a", "1"}, {"x-amz-meta-b", "3"}, {"x-amz-metadata", "no"}, {"host", "h"}};
    auto m = velk::protocol::rest::headers_with_prefix(r, "x-amz-meta-");
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}
