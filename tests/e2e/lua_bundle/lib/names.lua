return {
  upper = function(s) return string.upper(s) end,
}
