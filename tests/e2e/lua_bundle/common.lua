-- Shared by every service of the bundle.
function require_field(input, name)
  if input[name] == nil then velk.error("ValidationException", name .. " is required") end
  return input[name]
end
