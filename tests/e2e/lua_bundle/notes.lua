return {
  PutNote = function(ctx, input, docs)
    if docs.get("notes", input.NoteId) ~= nil and input.IfAbsent then
      velk.error("ConflictException", "note " .. input.NoteId .. " exists", 409)
    end
    docs.put("notes", input.NoteId, {NoteId = input.NoteId, Text = input.Text})
    return {NoteId = input.NoteId}
  end,
  GetNote = function(ctx, input, docs)
    local n = docs.get("notes", input.NoteId)
    if n == nil then velk.error("NotFoundException", "no note " .. input.NoteId, 404) end
    return n
  end,
  ListNotes = function(ctx, input, docs)
    local all = docs.list("notes")
    local out = velk.array()
    for i, n in ipairs(all) do
      if input.Limit == nil or i <= input.Limit then out[#out + 1] = n end
    end
    return {Notes = out}
  end,
  GetPage = function(ctx, input)
    return {Number = input.Number, Next = input.Number + 1, Type = math.type(input.Number)}
  end,
}
