{
  CreateWidget = function(ctx, input, docs)
    local name = require_field(input, "Name")
    local id = velk.id("w-")
    docs.put("widgets", name, {Id = id, Name = name, Size = input.Size or 0})
    return {Id = id}
  end,
  GetWidget = function(ctx, input, docs)
    local name = require_field(input, "Name")
    local w = docs.get("widgets", name)
    if w == nil then velk.error("ResourceNotFoundException", "no widget " .. name, 404) end
    return {Widget = w}
  end,
  ListWidgets = function(ctx, input, docs)
    return {Widgets = docs.list("widgets")}
  end,
  Throttle = function() velk.error("ThrottlingException", "slow down", 429) end,
  Spin = function(ctx, input, docs)
    docs.put("widgets", "spun", {Id = "spun", Name = "spun", Size = 0})
    while true do end
  end,
  Shout = function(ctx, input)
    return {Text = require("lib.names").upper(input.Text)}
  end,
  Store = function(ctx, input, docs)
    docs.put("bench", input.Id, input)
    return {}
  end,
}
