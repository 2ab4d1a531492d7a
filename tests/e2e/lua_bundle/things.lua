return {
  AddThing = function(ctx, input, docs)
    docs.put("things", input.Name, {Name = input.Name, Tags = input.Tags or velk.array(), Weight = input.Weight})
    return {Name = input.Name, Tags = input.Tags or velk.array(), Created = 0, Hidden = "no"}
  end,
  GetThing = function(ctx, input, docs)
    local t = docs.get("things", input.Name)
    if t == nil then velk.error("NoSuchThing", "Thing " .. input.Name .. " does not exist", 404) end
    return t
  end,
  Ping = function() return {ignored = true} end,
}
