-- Setup script for measuring intercepted requests over HTTP with
-- bench_sqs_load --mode send: every SendMessage is answered by Lua, which
-- reads the request's input; nothing reaches SQS.
velk.intercept_request("sqs", "SendMessage", function(req, ctx)
    local body = req.input ~= velk.null and req.input.MessageBody or ""
    return {
        status = 200,
        headers = {["content-type"] = "application/x-amz-json-1.0"},
        body = '{"MD5OfMessageBody":"00000000000000000000000000000000","MessageId":"' .. ctx.request_id ..
            '","SequenceNumber":"' .. #body .. '"}',
    }
end)
