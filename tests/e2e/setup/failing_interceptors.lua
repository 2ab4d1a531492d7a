-- Interceptors that fail, one way or the other, on a service of each error
-- form: query (SNS), REST-XML (S3) and JSON (SQS).
local function fail() error("interceptor refused the call", 0) end
local function spin() while true do end end

velk.intercept_request("sns", "ListTopics", fail)
velk.intercept_request("sns", "ListSubscriptions", spin)
velk.intercept_request("s3", "ListBuckets", fail)
velk.intercept_request("s3", "ListObjectsV2", spin)
velk.intercept_request("sqs", "ListQueues", fail)
velk.intercept_request("sqs", "GetQueueUrl", spin)
