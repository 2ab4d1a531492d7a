-- Interceptors the end-to-end tests drive with boto3 and raw HTTP.

-- Answers in SQS's place: the URL names the queue the client asked for.
velk.intercept_request("sqs", "GetQueueUrl", function(req, ctx)
    if req.input.QueueName == "real" then
        return nil -- handled by SQS
    end
    return {
        status = 200,
        headers = {["content-type"] = "application/x-amz-json-1.0"},
        body = '{"QueueUrl":"http://lua.invalid/' .. ctx.account_id .. '/' .. req.input.QueueName .. '"}',
    }
end)

-- Answers in DynamoDB's place with what the script saw of the request.
velk.intercept_request("dynamodb", "ListTables", function(req, ctx)
    local names = {}
    for name in pairs(req.headers) do names[#names + 1] = name end
    table.sort(names)
    return {
        status = 200,
        headers = {["content-type"] = "application/x-amz-json-1.0"},
        body = '{"TableNames":["from-lua","' .. ctx.region .. '","' .. table.concat(names, ",") .. '"]}',
    }
end)

-- Passes every request through.
velk.intercept_request("sqs", "ListQueues", function() return velk.null end)

-- Never answers in time.
velk.intercept_request("sqs", "PurgeQueue", function() while true do end end)

-- Tries a setup function from inside a callback.
velk.intercept_request("sqs", "TagQueue", function()
    velk.sqs.queue("inside-callback")
end)

-- An answer that fails the checks.
velk.intercept_request("sqs", "ListQueueTags", function() return {status = 200} end)
