#include "services/dynamodb/expr.h"

#include <unicode/uchar.h>

#include <string>
#include <unordered_set>

namespace velk::dynamodb::expr {

namespace {

// Upper-case words, each followed by CR LF.
constexpr std::string_view kReservedWords =
    "ABORT\r\nABSOLUTE\r\nACTION\r\nADD\r\nAFTER\r\nAGENT\r\nAGGREGATE\r\nALL\r\nALLOCATE\r\nALTER\r\n"
    "ANALYZE\r\nAND\r\nANY\r\nARCHIVE\r\nARE\r\nARRAY\r\nAS\r\nASC\r\nASCII\r\nASENSITIVE\r\n"
    "ASSERTION\r\nASYMMETRIC\r\nAT\r\nATOMIC\r\nATTACH\r\nATTRIBUTE\r\nAUTH\r\nAUTHORIZATION\r\n"
    "AUTHORIZE\r\nAUTO\r\nAVG\r\nBACK\r\nBACKUP\r\nBASE\r\nBATCH\r\nBEFORE\r\nBEGIN\r\nBETWEEN\r\n"
    "BIGINT\r\nBINARY\r\nBIT\r\nBLOB\r\nBLOCK\r\nBOOLEAN\r\nBOTH\r\nBREADTH\r\nBUCKET\r\nBULK\r\nBY\r\n"
    "BYTE\r\nCALL\r\nCALLED\r\nCALLING\r\nCAPACITY\r\nCASCADE\r\nCASCADED\r\nCASE\r\nCAST\r\nCATALOG\r\n"
    "CHAR\r\nCHARACTER\r\nCHECK\r\nCLASS\r\nCLOB\r\nCLOSE\r\nCLUSTER\r\nCLUSTERED\r\nCLUSTERING\r\n"
    "CLUSTERS\r\nCOALESCE\r\nCOLLATE\r\nCOLLATION\r\nCOLLECTION\r\nCOLUMN\r\nCOLUMNS\r\nCOMBINE\r\n"
    "COMMENT\r\nCOMMIT\r\nCOMPACT\r\nCOMPILE\r\nCOMPRESS\r\nCONDITION\r\nCONFLICT\r\nCONNECT\r\n"
    "CONNECTION\r\nCONSISTENCY\r\nCONSISTENT\r\nCONSTRAINT\r\nCONSTRAINTS\r\nCONSTRUCTOR\r\nCONSUMED\r\n"
    "CONTINUE\r\nCONVERT\r\nCOPY\r\nCORRESPONDING\r\nCOUNT\r\nCOUNTER\r\nCREATE\r\nCROSS\r\nCUBE\r\n"
    "CURRENT\r\nCURSOR\r\nCYCLE\r\nDATA\r\nDATABASE\r\nDATE\r\nDATETIME\r\nDAY\r\nDEALLOCATE\r\nDEC\r\n"
    "DECIMAL\r\nDECLARE\r\nDEFAULT\r\nDEFERRABLE\r\nDEFERRED\r\nDEFINE\r\nDEFINED\r\nDEFINITION\r\n"
    "DELETE\r\nDELIMITED\r\nDEPTH\r\nDEREF\r\nDESC\r\nDESCRIBE\r\nDESCRIPTOR\r\nDETACH\r\n"
    "DETERMINISTIC\r\nDIAGNOSTICS\r\nDIRECTORIES\r\nDISABLE\r\nDISCONNECT\r\nDISTINCT\r\nDISTRIBUTE\r\n"
    "DO\r\nDOMAIN\r\nDOUBLE\r\nDROP\r\nDUMP\r\nDURATION\r\nDYNAMIC\r\nEACH\r\nELEMENT\r\nELSE\r\n"
    "ELSEIF\r\nEMPTY\r\nENABLE\r\nEND\r\nEQUAL\r\nEQUALS\r\nERROR\r\nESCAPE\r\nESCAPED\r\nEVAL\r\n"
    "EVALUATE\r\nEXCEEDED\r\nEXCEPT\r\nEXCEPTION\r\nEXCEPTIONS\r\nEXCLUSIVE\r\nEXEC\r\nEXECUTE\r\n"
    "EXISTS\r\nEXIT\r\nEXPLAIN\r\nEXPLODE\r\nEXPORT\r\nEXPRESSION\r\nEXTENDED\r\nEXTERNAL\r\nEXTRACT\r\n"
    "FAIL\r\nFALSE\r\nFAMILY\r\nFETCH\r\nFIELDS\r\nFILE\r\nFILTER\r\nFILTERING\r\nFINAL\r\nFINISH\r\n"
    "FIRST\r\nFIXED\r\nFLATTERN\r\nFLOAT\r\nFOR\r\nFORCE\r\nFOREIGN\r\nFORMAT\r\nFORWARD\r\nFOUND\r\n"
    "FREE\r\nFROM\r\nFULL\r\nFUNCTION\r\nFUNCTIONS\r\nGENERAL\r\nGENERATE\r\nGET\r\nGLOB\r\nGLOBAL\r\n"
    "GO\r\nGOTO\r\nGRANT\r\nGREATER\r\nGROUP\r\nGROUPING\r\nHANDLER\r\nHASH\r\nHAVE\r\nHAVING\r\nHEAP\r\n"
    "HIDDEN\r\nHOLD\r\nHOUR\r\nIDENTIFIED\r\nIDENTITY\r\nIF\r\nIGNORE\r\nIMMEDIATE\r\nIMPORT\r\nIN\r\n"
    "INCLUDING\r\nINCLUSIVE\r\nINCREMENT\r\nINCREMENTAL\r\nINDEX\r\nINDEXED\r\nINDEXES\r\nINDICATOR\r\n"
    "INFINITE\r\nINITIALLY\r\nINLINE\r\nINNER\r\nINNTER\r\nINOUT\r\nINPUT\r\nINSENSITIVE\r\nINSERT\r\n"
    "INSTEAD\r\nINT\r\nINTEGER\r\nINTERSECT\r\nINTERVAL\r\nINTO\r\nINVALIDATE\r\nIS\r\nISOLATION\r\n"
    "ITEM\r\nITEMS\r\nITERATE\r\nJOIN\r\nKEY\r\nKEYS\r\nLAG\r\nLANGUAGE\r\nLARGE\r\nLAST\r\nLATERAL\r\n"
    "LEAD\r\nLEADING\r\nLEAVE\r\nLEFT\r\nLENGTH\r\nLESS\r\nLEVEL\r\nLIKE\r\nLIMIT\r\nLIMITED\r\nLINES\r\n"
    "LIST\r\nLOAD\r\nLOCAL\r\nLOCALTIME\r\nLOCALTIMESTAMP\r\nLOCATION\r\nLOCATOR\r\nLOCK\r\nLOCKS\r\n"
    "LOG\r\nLOGED\r\nLONG\r\nLOOP\r\nLOWER\r\nMAP\r\nMATCH\r\nMATERIALIZED\r\nMAX\r\nMAXLEN\r\nMEMBER\r\n"
    "MERGE\r\nMETHOD\r\nMETRICS\r\nMIN\r\nMINUS\r\nMINUTE\r\nMISSING\r\nMOD\r\nMODE\r\nMODIFIES\r\n"
    "MODIFY\r\nMODULE\r\nMONTH\r\nMULTI\r\nMULTISET\r\nNAME\r\nNAMES\r\nNATIONAL\r\nNATURAL\r\nNCHAR\r\n"
    "NCLOB\r\nNEW\r\nNEXT\r\nNO\r\nNONE\r\nNOT\r\nNULL\r\nNULLIF\r\nNUMBER\r\nNUMERIC\r\nOBJECT\r\nOF\r\n"
    "OFFLINE\r\nOFFSET\r\nOLD\r\nON\r\nONLINE\r\nONLY\r\nOPAQUE\r\nOPEN\r\nOPERATOR\r\nOPTION\r\nOR\r\n"
    "ORDER\r\nORDINALITY\r\nOTHER\r\nOTHERS\r\nOUT\r\nOUTER\r\nOUTPUT\r\nOVER\r\nOVERLAPS\r\nOVERRIDE\r\n"
    "OWNER\r\nPAD\r\nPARALLEL\r\nPARAMETER\r\nPARAMETERS\r\nPARTIAL\r\nPARTITION\r\nPARTITIONED\r\n"
    "PARTITIONS\r\nPATH\r\nPERCENT\r\nPERCENTILE\r\nPERMISSION\r\nPERMISSIONS\r\nPIPE\r\nPIPELINED\r\n"
    "PLAN\r\nPOOL\r\nPOSITION\r\nPRECISION\r\nPREPARE\r\nPRESERVE\r\nPRIMARY\r\nPRIOR\r\nPRIVATE\r\n"
    "PRIVILEGES\r\nPROCEDURE\r\nPROCESSED\r\nPROJECT\r\nPROJECTION\r\nPROPERTY\r\nPROVISIONING\r\n"
    "PUBLIC\r\nPUT\r\nQUERY\r\nQUIT\r\nQUORUM\r\nRAISE\r\nRANDOM\r\nRANGE\r\nRANK\r\nRAW\r\nREAD\r\n"
    "READS\r\nREAL\r\nREBUILD\r\nRECORD\r\nRECURSIVE\r\nREDUCE\r\nREF\r\nREFERENCE\r\nREFERENCES\r\n"
    "REFERENCING\r\nREGEXP\r\nREGION\r\nREINDEX\r\nRELATIVE\r\nRELEASE\r\nREMAINDER\r\nRENAME\r\n"
    "REPEAT\r\nREPLACE\r\nREQUEST\r\nRESET\r\nRESIGNAL\r\nRESOURCE\r\nRESPONSE\r\nRESTORE\r\nRESTRICT\r\n"
    "RESULT\r\nRETURN\r\nRETURNING\r\nRETURNS\r\nREVERSE\r\nREVOKE\r\nRIGHT\r\nROLE\r\nROLES\r\n"
    "ROLLBACK\r\nROLLUP\r\nROUTINE\r\nROW\r\nROWS\r\nRULE\r\nRULES\r\nSAMPLE\r\nSATISFIES\r\nSAVE\r\n"
    "SAVEPOINT\r\nSCAN\r\nSCHEMA\r\nSCOPE\r\nSCROLL\r\nSEARCH\r\nSECOND\r\nSECTION\r\nSEGMENT\r\n"
    "SEGMENTS\r\nSELECT\r\nSELF\r\nSEMI\r\nSENSITIVE\r\nSEPARATE\r\nSEQUENCE\r\nSERIALIZABLE\r\n"
    "SESSION\r\nSET\r\nSETS\r\nSHARD\r\nSHARE\r\nSHARED\r\nSHORT\r\nSHOW\r\nSIGNAL\r\nSIMILAR\r\nSIZE\r\n"
    "SKEWED\r\nSMALLINT\r\nSNAPSHOT\r\nSOME\r\nSOURCE\r\nSPACE\r\nSPACES\r\nSPARSE\r\nSPECIFIC\r\n"
    "SPECIFICTYPE\r\nSPLIT\r\nSQL\r\nSQLCODE\r\nSQLERROR\r\nSQLEXCEPTION\r\nSQLSTATE\r\nSQLWARNING\r\n"
    "START\r\nSTATE\r\nSTATIC\r\nSTATUS\r\nSTORAGE\r\nSTORE\r\nSTORED\r\nSTREAM\r\nSTRING\r\nSTRUCT\r\n"
    "STYLE\r\nSUB\r\nSUBMULTISET\r\nSUBPARTITION\r\nSUBSTRING\r\nSUBTYPE\r\nSUM\r\nSUPER\r\nSYMMETRIC\r\n"
    "SYNONYM\r\nSYSTEM\r\nTABLE\r\nTABLESAMPLE\r\nTEMP\r\nTEMPORARY\r\nTERMINATED\r\nTEXT\r\nTHAN\r\n"
    "THEN\r\nTHROUGHPUT\r\nTIME\r\nTIMESTAMP\r\nTIMEZONE\r\nTINYINT\r\nTO\r\nTOKEN\r\nTOTAL\r\nTOUCH\r\n"
    "TRAILING\r\nTRANSACTION\r\nTRANSFORM\r\nTRANSLATE\r\nTRANSLATION\r\nTREAT\r\nTRIGGER\r\nTRIM\r\n"
    "TRUE\r\nTRUNCATE\r\nTTL\r\nTUPLE\r\nTYPE\r\nUNDER\r\nUNDO\r\nUNION\r\nUNIQUE\r\nUNIT\r\nUNKNOWN\r\n"
    "UNLOGGED\r\nUNNEST\r\nUNPROCESSED\r\nUNSIGNED\r\nUNTIL\r\nUPDATE\r\nUPPER\r\nURL\r\nUSAGE\r\nUSE\r\n"
    "USER\r\nUSERS\r\nUSING\r\nUUID\r\nVACUUM\r\nVALUE\r\nVALUED\r\nVALUES\r\nVARCHAR\r\nVARIABLE\r\n"
    "VARIANCE\r\nVARINT\r\nVARYING\r\nVIEW\r\nVIEWS\r\nVIRTUAL\r\nVOID\r\nWAIT\r\nWHEN\r\nWHENEVER\r\n"
    "WHERE\r\nWHILE\r\nWINDOW\r\nWITH\r\nWITHIN\r\nWITHOUT\r\nWORK\r\nWRAPPED\r\nWRITE\r\nYEAR\r\n"
    "ZONE\r\n"
    ;

const std::unordered_set<std::string_view>& reserved_set() {
    static const std::unordered_set<std::string_view> set = [] {
        std::unordered_set<std::string_view> s;
        std::string_view rest = kReservedWords;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) s.insert(line);
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        s.insert("REMOVE");
        return s;
    }();
    return set;
}

// --- characters --------------------------------------------------------------

// Decodes UTF-8 into code points with the byte offset of each; an ill-formed
// byte counts as U+FFFD (request texts are checked UTF-8 before they get here).
struct Chars {
    std::vector<char32_t> cps;
    std::vector<std::size_t> offsets;  // one more than cps: the end
};

Chars decode(std::string_view s) {
    Chars out;
    out.cps.reserve(s.size());
    out.offsets.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        out.offsets.push_back(i);
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b >> 5) == 0x6 && i + 1 < s.size()) {
            cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((b >> 4) == 0xE && i + 2 < s.size()) {
            cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((b >> 3) == 0x1E && i + 3 < s.size()) {
            cp = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            len = 4;
        }
        out.cps.push_back(cp);
        i += len;
    }
    out.offsets.push_back(s.size());
    return out;
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }
bool is_numeric(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_name_char(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
    return is_alphabetic(c) || is_numeric(c);
}
// A bare name begins with a letter: "_123" is no name (its placeholders,
// "#_123" and ":_123", are).
bool is_ident_start(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    return is_alphabetic(c);
}

std::string slice(std::string_view text, const Chars& chars, std::size_t from, std::size_t max_chars) {
    std::size_t end = std::min(chars.cps.size(), from + max_chars);
    if (from >= chars.cps.size()) return {};
    return std::string(text.substr(chars.offsets[from], chars.offsets[end] - chars.offsets[from]));
}

std::string syntax_message(std::string_view label, std::string_view token, std::string_view near) {
    std::string m = "Invalid ";
    m += label;
    m += ": Syntax error; token: \"";
    m += token;
    m += "\", near: \"";
    m += near;
    m += "\"";
    return m;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::expected<std::vector<Token>, std::string> tokenize_chars(std::string_view text, const Chars& chars,
                                                              std::string_view label) {
    std::vector<Token> tokens;
    const auto& cps = chars.cps;
    const std::size_t n = cps.size();
    auto lexical = [&](std::size_t at, std::string token) {
        return std::unexpected(syntax_message(label, token, slice(text, chars, at, 10)));
    };
    auto piece = [&](std::size_t from, std::size_t to) {
        return std::string(text.substr(chars.offsets[from], chars.offsets[to] - chars.offsets[from]));
    };
    std::size_t i = 0;
    while (true) {
        while (i < n && is_whitespace(cps[i])) ++i;
        if (i >= n) break;
        char32_t c = cps[i];
        Token t;
        t.pos = i;
        if (c == '#' || c == ':') {
            std::size_t j = i + 1;
            while (j < n && is_name_char(cps[j])) ++j;
            if (j == i + 1) return lexical(i, std::string(1, static_cast<char>(c)));
            t.kind = c == '#' ? TokenKind::NamePlaceholder : TokenKind::ValuePlaceholder;
            t.text = piece(i, j);
            i = j;
        } else if (c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '[' || c == ']') {
            t.kind = TokenKind::Punct;
            t.text = std::string(1, static_cast<char>(c));
            ++i;
        } else if (c == '<') {
            t.kind = TokenKind::Comparator;
            if (i + 1 < n && cps[i + 1] == '=') {
                t.comparator = Comparator::Le;
                i += 2;
            } else if (i + 1 < n && cps[i + 1] == '>') {
                t.comparator = Comparator::Ne;
                i += 2;
            } else {
                t.comparator = Comparator::Lt;
                ++i;
            }
        } else if (c == '=') {
            t.kind = TokenKind::Comparator;
            t.comparator = Comparator::Eq;
            ++i;
        } else if (c == '>') {
            t.kind = TokenKind::Comparator;
            if (i + 1 < n && cps[i + 1] == '=') {
                t.comparator = Comparator::Ge;
                i += 2;
            } else {
                t.comparator = Comparator::Gt;
                ++i;
            }
        } else if (is_ascii_digit(c)) {
            std::size_t j = i;
            std::uint64_t value = 0;
            bool overflow = false;
            while (j < n && is_ascii_digit(cps[j])) {
                auto d = static_cast<std::uint64_t>(cps[j] - '0');
                if (value > (UINT64_MAX - d) / 10) overflow = true;
                else value = value * 10 + d;
                ++j;
            }
            if (overflow) return lexical(i, piece(i, j));
            t.kind = TokenKind::Number;
            t.number = value;
            i = j;
        } else if (is_ident_start(c)) {
            std::size_t j = i + 1;
            while (j < n && is_name_char(cps[j])) ++j;
            t.kind = TokenKind::Ident;
            t.text = piece(i, j);
            i = j;
        } else {
            return lexical(i, piece(i, i + 1));
        }
        tokens.push_back(std::move(t));
    }
    Token end;
    end.kind = TokenKind::End;
    end.pos = n;
    tokens.push_back(std::move(end));
    return tokens;
}

// --- parser --------------------------------------------------------------------

class Parser {
public:
    Parser(std::string_view text, Chars chars, std::vector<Token> tokens, std::string_view label,
           ExpressionAttributes& attributes)
        : text_(text), chars_(std::move(chars)), tokens_(std::move(tokens)), label_(label), attrs_(attributes) {}

    const Token& cur() const { return tokens_[pos_]; }
    const Token& peek() const { return tokens_[std::min(pos_ + 1, tokens_.size() - 1)]; }
    Token next_token() {
        Token t = tokens_[pos_];
        if (t.kind != TokenKind::End) ++pos_;
        return t;
    }
    bool at_punct(char c) const { return cur().kind == TokenKind::Punct && cur().text[0] == c; }
    bool at_keyword(std::string_view kw) const { return cur().kind == TokenKind::Ident && iequals(cur().text, kw); }

    std::string syntax_error() const {
        const Token& t = cur();
        std::string token;
        switch (t.kind) {
            case TokenKind::Ident:
            case TokenKind::NamePlaceholder:
            case TokenKind::ValuePlaceholder:
            case TokenKind::Punct:
                token = t.text;
                break;
            case TokenKind::Number:
                token = std::to_string(t.number);
                break;
            case TokenKind::Comparator:
                token = slice(text_, chars_, t.pos, 1);
                break;
            case TokenKind::End:
                return syntax_message(label_, "<EOF>", "");
        }
        return syntax_message(label_, token, slice(text_, chars_, t.pos, 12));
    }

    std::expected<void, std::string> expect_punct(char c) {
        if (!at_punct(c)) return std::unexpected(syntax_error());
        next_token();
        return {};
    }

    // Bounds the recursion of parentheses, NOT and function calls.
    std::expected<void, std::string> enter() {
        if (++depth_ > kMaxNesting) return std::unexpected(syntax_error());
        return {};
    }
    void leave() { --depth_; }

    std::expected<std::string, std::string> resolve_path_name() {
        const Token& t = cur();
        if (t.kind == TokenKind::Ident) {
            if (is_reserved_word(t.text)) {
                return std::unexpected("Invalid " + std::string(label_) +
                                       ": Attribute name is a reserved keyword; reserved keyword: " + t.text);
            }
            return next_token().text;
        }
        if (t.kind == TokenKind::NamePlaceholder) {
            if (attrs_.names) {
                auto it = attrs_.names->find(t.text);
                if (it != attrs_.names->end()) {
                    attrs_.used_names.insert(t.text);
                    next_token();
                    return it->second;
                }
            }
            return std::unexpected(
                "Invalid " + std::string(label_) +
                ": An expression attribute name used in the document path is not defined; attribute name: " + t.text);
        }
        return std::unexpected(syntax_error());
    }

    std::expected<DocumentPath, std::string> parse_document_path() {
        DocumentPath path;
        auto first = resolve_path_name();
        if (!first) return std::unexpected(std::move(first.error()));
        path.push_back(PathElement{false, std::move(*first), 0});
        while (true) {
            if (at_punct('.')) {
                next_token();
                auto name = resolve_path_name();
                if (!name) return std::unexpected(std::move(name.error()));
                path.push_back(PathElement{false, std::move(*name), 0});
            } else if (at_punct('[')) {
                next_token();
                if (cur().kind != TokenKind::Number) return std::unexpected(syntax_error());
                path.push_back(PathElement{true, {}, next_token().number});
                if (auto r = expect_punct(']'); !r) return std::unexpected(std::move(r.error()));
            } else {
                return path;
            }
        }
    }

    std::expected<Operand, std::string> parse_operand() {
        const Token& t = cur();
        if (t.kind == TokenKind::ValuePlaceholder) {
            if (attrs_.values && attrs_.values->contains(t.text)) {
                attrs_.used_values.insert(t.text);
                Operand o;
                o.kind = Operand::Kind::Value;
                o.text = next_token().text;
                return o;
            }
            return std::unexpected("Invalid " + std::string(label_) +
                                   ": An expression attribute value used in expression is not defined; attribute value: " +
                                   t.text);
        }
        if (t.kind == TokenKind::Ident && peek().kind == TokenKind::Punct && peek().text == "(") {
            if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
            Operand o;
            o.kind = Operand::Kind::Function;
            o.text = next_token().text;
            next_token();  // (
            if (!at_punct(')')) {
                while (true) {
                    auto arg = parse_operand();
                    if (!arg) return std::unexpected(std::move(arg.error()));
                    o.args.push_back(std::move(*arg));
                    if (at_punct(')')) break;
                    if (auto r = expect_punct(','); !r) return std::unexpected(std::move(r.error()));
                }
            }
            next_token();  // )
            leave();
            return o;
        }
        if (t.kind == TokenKind::Ident || t.kind == TokenKind::NamePlaceholder) {
            auto path = parse_document_path();
            if (!path) return std::unexpected(std::move(path.error()));
            Operand o;
            o.kind = Operand::Kind::Path;
            o.path = std::move(*path);
            return o;
        }
        return std::unexpected(syntax_error());
    }

    static bool is_condition_function(std::string_view name) {
        return name == "attribute_exists" || name == "attribute_not_exists" || name == "attribute_type" ||
               name == "begins_with" || name == "contains";
    }

    std::expected<Condition, std::string> parse_comparison() {
        if (at_punct('(')) {
            if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
            next_token();
            auto inner = parse_or();
            if (!inner) return inner;
            if (auto r = expect_punct(')'); !r) return std::unexpected(std::move(r.error()));
            leave();
            return inner;
        }
        auto lhs = parse_operand();
        if (!lhs) return std::unexpected(std::move(lhs.error()));
        const bool is_comparator = cur().kind == TokenKind::Comparator;
        if (lhs->kind == Operand::Kind::Function && is_condition_function(lhs->text) && !is_comparator &&
            !at_keyword("IN") && !at_keyword("BETWEEN")) {
            Condition c;
            c.kind = Condition::Kind::Function;
            c.name = std::move(lhs->text);
            c.operands = std::move(lhs->args);
            return c;
        }
        if (is_comparator) {
            Condition c;
            c.kind = Condition::Kind::Compare;
            c.op = next_token().comparator;
            auto rhs = parse_operand();
            if (!rhs) return std::unexpected(std::move(rhs.error()));
            c.operands.push_back(std::move(*lhs));
            c.operands.push_back(std::move(*rhs));
            return c;
        }
        if (at_keyword("IN")) {
            next_token();
            if (auto r = expect_punct('('); !r) return std::unexpected(std::move(r.error()));
            Condition c;
            c.kind = Condition::Kind::In;
            c.operands.push_back(std::move(*lhs));
            while (true) {
                auto o = parse_operand();
                if (!o) return std::unexpected(std::move(o.error()));
                c.operands.push_back(std::move(*o));
                if (!at_punct(',')) break;
                next_token();
            }
            if (auto r = expect_punct(')'); !r) return std::unexpected(std::move(r.error()));
            return c;
        }
        if (at_keyword("BETWEEN")) {
            next_token();
            auto low = parse_operand();
            if (!low) return std::unexpected(std::move(low.error()));
            if (!at_keyword("AND")) return std::unexpected(syntax_error());
            next_token();
            auto high = parse_operand();
            if (!high) return std::unexpected(std::move(high.error()));
            Condition c;
            c.kind = Condition::Kind::Between;
            c.operands.push_back(std::move(*lhs));
            c.operands.push_back(std::move(*low));
            c.operands.push_back(std::move(*high));
            return c;
        }
        if (lhs->kind == Operand::Kind::Function) {
            return std::unexpected("Invalid " + std::string(label_) + ": Invalid function name; function: " + lhs->text);
        }
        return std::unexpected(syntax_error());
    }

    std::expected<Condition, std::string> parse_not() {
        if (at_keyword("NOT")) {
            if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
            next_token();
            auto inner = parse_not();
            if (!inner) return inner;
            leave();
            Condition c;
            c.kind = Condition::Kind::Not;
            c.children.push_back(std::move(*inner));
            return c;
        }
        return parse_comparison();
    }

    std::expected<Condition, std::string> parse_binary(bool is_or) {
        auto left = is_or ? parse_binary(false) : parse_not();
        if (!left) return left;
        while (at_keyword(is_or ? "OR" : "AND")) {
            next_token();
            auto right = is_or ? parse_binary(false) : parse_not();
            if (!right) return right;
            Condition c;
            c.kind = is_or ? Condition::Kind::Or : Condition::Kind::And;
            c.children.push_back(std::move(*left));
            c.children.push_back(std::move(*right));
            left = std::move(c);
        }
        return left;
    }
    std::expected<Condition, std::string> parse_or() { return parse_binary(true); }

    std::string_view label() const { return label_; }

private:
    std::string_view text_;
    Chars chars_;
    std::vector<Token> tokens_;
    std::string_view label_;
    ExpressionAttributes& attrs_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

std::expected<Parser, std::string> make_parser(std::string_view text, std::string_view label,
                                               ExpressionAttributes& attributes) {
    if (text.size() > kMaxExpressionBytes) {
        return std::unexpected("Invalid " + std::string(label) +
                               ": Expression size has exceeded the maximum allowed size; expression size: " +
                               std::to_string(text.size()));
    }
    Chars chars = decode(text);
    auto tokens = tokenize_chars(text, chars, label);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Parser(text, std::move(chars), std::move(*tokens), label, attributes);
}

}  // namespace

bool is_reserved_word(std::string_view name) {
    if (name.size() > 32) return false;
    char buf[32];
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    return reserved_set().contains(std::string_view(buf, name.size()));
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, std::string_view label) {
    Chars chars = decode(text);
    return tokenize_chars(text, chars, label);
}

std::expected<Condition, std::string> parse_condition_expression(std::string_view text, std::string_view label,
                                                                 ExpressionAttributes& attributes) {
    auto p = make_parser(text, label, attributes);
    if (!p) return std::unexpected(std::move(p.error()));
    auto c = p->parse_or();
    if (!c) return c;
    if (p->cur().kind != TokenKind::End) return std::unexpected(p->syntax_error());
    return c;
}

namespace {

// if_not_exists within if_not_exists, or list_append within list_append,
// is refused however deep.
std::optional<std::string> nested_update_function(const Operand& o, const std::vector<std::string_view>& outer) {
    if (o.kind != Operand::Kind::Function) return std::nullopt;
    for (std::string_view f : outer) {
        if (f == o.text && (f == "if_not_exists" || f == "list_append")) {
            return "Invalid UpdateExpression: The function is not allowed to be used this way in an expression; "
                   "function: " + o.text;
        }
    }
    std::vector<std::string_view> inner = outer;
    inner.push_back(o.text);
    for (const auto& a : o.args) {
        if (auto m = nested_update_function(a, inner)) return m;
    }
    return std::nullopt;
}

}  // namespace

std::expected<UpdateExpression, std::string> parse_update_expression(std::string_view text,
                                                                     ExpressionAttributes& attributes) {
    const std::string_view label = "UpdateExpression";
    auto p = make_parser(text, label, attributes);
    if (!p) return std::unexpected(std::move(p.error()));
    UpdateExpression u;
    bool seen[4] = {false, false, false, false};
    static constexpr std::string_view kSections[4] = {"SET", "REMOVE", "ADD", "DELETE"};
    while (true) {
        const Token& t = p->cur();
        if (t.kind == TokenKind::End) {
            if (!seen[0] && !seen[1] && !seen[2] && !seen[3])
                return std::unexpected("Invalid UpdateExpression: The expression can not be empty;");
            return u;
        }
        int section = -1;
        if (t.kind == TokenKind::Ident) {
            for (int i = 0; i < 4; ++i) {
                if (iequals(t.text, kSections[i])) section = i;
            }
        }
        if (section < 0) return std::unexpected(p->syntax_error());
        if (seen[section]) {
            return std::unexpected("Invalid UpdateExpression: The \"" + std::string(kSections[section]) +
                                   "\" section can only be used once in an update expression;");
        }
        seen[section] = true;
        p->next_token();
        while (true) {
            auto path = p->parse_document_path();
            if (!path) return std::unexpected(std::move(path.error()));
            if (section == 0) {
                if (p->cur().kind != TokenKind::Comparator || p->cur().comparator != Comparator::Eq)
                    return std::unexpected(p->syntax_error());
                p->next_token();
                SetAction a;
                a.path = std::move(*path);
                auto first = p->parse_operand();
                if (!first) return std::unexpected(std::move(first.error()));
                a.value.first = std::move(*first);
                if (p->at_punct('+') || p->at_punct('-')) {
                    a.value.kind = p->at_punct('+') ? SetValue::Kind::Plus : SetValue::Kind::Minus;
                    p->next_token();
                    auto second = p->parse_operand();
                    if (!second) return std::unexpected(std::move(second.error()));
                    a.value.second = std::move(*second);
                }
                for (const Operand* o : {&a.value.first, &a.value.second}) {
                    if (auto m = nested_update_function(*o, {})) return std::unexpected(std::move(*m));
                }
                u.set.push_back(std::move(a));
            } else if (section == 1) {
                u.remove.push_back(std::move(*path));
            } else {
                auto value = p->parse_operand();
                if (!value) return std::unexpected(std::move(value.error()));
                PathValue pv{std::move(*path), std::move(*value)};
                (section == 2 ? u.add : u.del).push_back(std::move(pv));
            }
            if (!p->at_punct(',')) break;
            p->next_token();
        }
    }
}

std::expected<std::vector<DocumentPath>, std::string> parse_projection_expression(std::string_view text,
                                                                                  ExpressionAttributes& attributes) {
    auto p = make_parser(text, "ProjectionExpression", attributes);
    if (!p) return std::unexpected(std::move(p.error()));
    std::vector<DocumentPath> paths;
    while (true) {
        auto path = p->parse_document_path();
        if (!path) return std::unexpected(std::move(path.error()));
        paths.push_back(std::move(*path));
        if (!p->at_punct(',')) break;
        p->next_token();
    }
    if (p->cur().kind != TokenKind::End) return std::unexpected(p->syntax_error());
    return paths;
}

std::optional<std::string> check_unused_attribute_placeholders(const ExpressionAttributes& attributes) {
    auto unused = [](const auto& map, const std::set<std::string>& used, std::string_view what) -> std::optional<std::string> {
        std::string keys;
        for (const auto& [k, v] : map) {
            if (used.contains(k)) continue;
            if (!keys.empty()) keys += ", ";
            keys += k;
        }
        if (keys.empty()) return std::nullopt;
        return "Value provided in " + std::string(what) + " unused in expressions: keys: {" + keys + "}";
    };
    if (attributes.names) {
        if (auto m = unused(*attributes.names, attributes.used_names, "ExpressionAttributeNames")) return m;
    }
    if (attributes.values) {
        if (auto m = unused(*attributes.values, attributes.used_values, "ExpressionAttributeValues")) return m;
    }
    return std::nullopt;
}

}  // namespace velk::dynamodb::expr
