// The page the fallback answers when no built interface is available, or for unknown /api/ paths.
#pragma once

#include <string_view>

namespace varno {

inline constexpr std::string_view kBuiltinPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Varno</title>
<style>
  html, body { margin: 0; }
  body { font-family: system-ui, sans-serif; background: #faf9f5; color: #1a1a1a;
         min-height: 100vh; display: flex; align-items: center; justify-content: center; }
  .box { text-align: center; padding: 40px; }
  h1 { font-weight: 600; margin: 0 0 8px; }
  p { color: #666; font-size: 14px; }
  a { color: #E0916B; text-decoration: none; }
</style>
</head>
<body>
<div class="box">
<h1>Varno backend is running</h1>
<p>The interface has not been built yet. For its development mode, run <code>npm run dev</code> in the <code>ui</code> folder.</p>
<p>API available at <a href="/api/hardware">/api/hardware</a></p>
</div>
</body>
</html>
)html";

}  // namespace varno
