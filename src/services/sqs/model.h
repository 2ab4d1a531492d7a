// The SQS wire model: the request and result records are generated from the
// service model (generated_shapes.h, their descriptions in generated_tables.h,
// namespace sqs::model), so the operation table reads requests into them and writes
// results from them directly. Here are the typed entry points the operations
// and other callers use, and the stored form of message attributes.
#pragma once

#include "core/error.h"
#include "protocol/bind.h"
#include "services/sqs/generated_tables.h"
#include "services/sqs/records.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velk::sqs::model {

namespace bind = protocol::bind;

// Any request record from the operation's JSON input: the shape reader's
// checks and errors, then the record.
template <class R>
core::Result<R> read(const boost::json::value& v, std::string_view path) {
    return bind::read_json<R>(v, path);
}
// Any result record as the JSON value of the answer.
template <class R>
boost::json::value write(const R& r) {
    return bind::write_json(r);
}

inline core::Result<SendMessageRequest> read_SendMessageRequest(const boost::json::value& v, std::string_view path) {
    return read<SendMessageRequest>(v, path);
}
inline core::Result<SendMessageBatchRequest> read_SendMessageBatchRequest(const boost::json::value& v,
                                                                          std::string_view path) {
    return read<SendMessageBatchRequest>(v, path);
}
inline core::Result<DeleteMessageBatchRequest> read_DeleteMessageBatchRequest(const boost::json::value& v,
                                                                              std::string_view path) {
    return read<DeleteMessageBatchRequest>(v, path);
}
inline core::Result<MessageAttributeValue> read_MessageAttributeValue(const boost::json::value& v,
                                                                      std::string_view path) {
    return read<MessageAttributeValue>(v, path);
}
// A whole JSON object of MessageAttributeValue objects (also the stored form).
core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path);

inline boost::json::value write_MessageAttributeValue(const MessageAttributeValue& v) { return write(v); }
boost::json::value write_attribute_value_map(const AttributeMap& m);
inline boost::json::value write_ReceiveMessageResult(const ReceiveMessageResult& r) { return write(r); }
inline boost::json::value write_SendMessageResult(const SendMessageResult& r) { return write(r); }
inline boost::json::value write_DeleteMessageBatchResult(const DeleteMessageBatchResult& r) { return write(r); }
inline boost::json::value write_ListQueuesResult(const ListQueuesResult& r) { return write(r); }

}  // namespace velk::sqs::model
