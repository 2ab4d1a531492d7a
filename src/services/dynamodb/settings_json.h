// JSON forms of the table settings: the stored text of the JSON columns of
// `tables`, with the members as the wire names them. Writers leave out absent optional
// members and empty lists where the form says so; readers take back what the
// writers wrote and refuse (none) an element whose required members are
// missing or of the wrong JSON type, so a damaged stored element is dropped,
// never an error.
#pragma once

#include "services/dynamodb/records.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace velk::dynamodb::model {

boost::json::value write_KeySchemaElement(const KeySchemaElement& v);
boost::json::value write_AttributeDefinition(const AttributeDefinition& v);
boost::json::value write_Projection(const Projection& v);
boost::json::value write_ProvisionedThroughput(const ProvisionedThroughput& v);
boost::json::value write_OnDemandThroughput(const OnDemandThroughput& v);
boost::json::value write_WarmThroughput(const WarmThroughput& v);
boost::json::value write_GlobalSecondaryIndex(const GlobalSecondaryIndex& v);
boost::json::value write_LocalSecondaryIndex(const LocalSecondaryIndex& v);
boost::json::value write_StreamSpecification(const StreamSpecification& v);
boost::json::value write_SSESpecification(const SSESpecification& v);
boost::json::value write_Tag(const Tag& v);

std::optional<KeySchemaElement> read_KeySchemaElement(const boost::json::value& v);
std::optional<AttributeDefinition> read_AttributeDefinition(const boost::json::value& v);
std::optional<Projection> read_Projection(const boost::json::value& v);
std::optional<ProvisionedThroughput> read_ProvisionedThroughput(const boost::json::value& v);
std::optional<OnDemandThroughput> read_OnDemandThroughput(const boost::json::value& v);
std::optional<WarmThroughput> read_WarmThroughput(const boost::json::value& v);
std::optional<GlobalSecondaryIndex> read_GlobalSecondaryIndex(const boost::json::value& v);
std::optional<LocalSecondaryIndex> read_LocalSecondaryIndex(const boost::json::value& v);
std::optional<StreamSpecification> read_StreamSpecification(const boost::json::value& v);
std::optional<SSESpecification> read_SSESpecification(const boost::json::value& v);
std::optional<Tag> read_Tag(const boost::json::value& v);

// A JSON array text of `list`, each element by `write`.
template <class T, class W>
boost::json::array write_list(const std::vector<T>& list, W write) {
    boost::json::array out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(write(e));
    return out;
}

// The elements of stored JSON text that read; text that does not parse or is
// not an array gives the empty list.
template <class T>
std::vector<T> read_stored_list(std::string_view text, std::optional<T> (*read)(const boost::json::value&));

// A stored object column: none for NULL, unparsable text or an object that
// does not read.
template <class T>
std::optional<T> read_stored_object(const std::optional<std::string>& text,
                                    std::optional<T> (*read)(const boost::json::value&));

}  // namespace velk::dynamodb::model
