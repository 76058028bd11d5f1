/*
 * Holds the starter files of a plugin project as constant text, in three families: a Rust WASM
 * module, a hand-written WAT module and a native Rust library, with a panel page beside them.
 * Nothing is computed here, but the texts depend on each other: crate names decide the build
 * output that the readmes copy, manifests name the file loaded from it, and the code repeats ids,
 * versions and block sizes. Each text starts right after its opening parenthesis, so no blank line
 * comes first, and raw literals pass backslashes such as \0 on unchanged.
 */
#include "sonvex-cli/commands/plugin_templates.hpp"

namespace sonvex_cli::commands::templates {

// The entry "main.wasm" is the name to which both WASM readmes bring their build result, so a
// rename has to be made there too. The two config capabilities match the get_config and set_config
// imports of the module templates; a template that calls further host functions has to declare
// what they need here. The apiVersion of 1 is the number that api_version returns in the Rust and
// the WAT module, so keep the three equal.
const std::string_view kWasmManifest = R"({
  "id": "dev.sonvex.example.myplugin",
  "name": "My Plugin",
  "version": "1.0.0",
  "author": "Your Name <you@example.com>",
  "description": "A WASM plugin scaffold",
  "license": "MIT",
  "homepage": "https://example.com/my-plugin",
  "keywords": ["wasm"],
  "runtime": "wasm",
  "entry": "main.wasm",
  "platforms": ["linux", "windows", "macos"],
  "arches": [],
  "apiVersion": 1,
  "minHostVersion": "1.0.0",
  "capabilities": ["config.read", "config.write"],
  "kind": "utility",
  "config": {}
}
)";

// The entry has no extension because the host appends the one of its system: "mynative" is loaded
// as mynative.so on Linux and as mynative.dll on Windows. The id and the version stand a second
// time in kNativeLib, as PLUGIN_ID and in INFO, and have to be changed together. Unlike the WASM
// manifest this one lists its arches, since a native library holds machine code for one of them.
const std::string_view kNativeManifest = R"({
  "id": "dev.sonvex.example.mynative",
  "name": "My Native Plugin",
  "version": "1.0.0",
  "author": "Your Name <you@example.com>",
  "description": "A native cdylib plugin scaffold",
  "license": "MIT",
  "runtime": "native",
  "entry": "mynative",
  "platforms": ["linux", "windows", "macos"],
  "arches": ["x86_64", "aarch64"],
  "apiVersion": 1,
  "minHostVersion": "1.0.0",
  "capabilities": ["config.read", "config.write"],
  "kind": "utility",
  "config": {}
}
)";

// The figures in this text hang together. 48 kHz for 10 ms gives 480 frames, so 960 floats in
// stereo; a 20 ms stereo block has 1920, and at about 41 instructions each that makes 78720, the
// "79000" of the text, which fits the budget of 100000. The argument process:1920:2 stands for
// that block, 1920 floats in 2 channels. The comments in kRustLib repeat these numbers. The cp
// command relies on the crate name in kRustCargoToml and on the target set in kRustCargoConfig.
const std::string_view kRustReadme = R"(# WASM 插件骨架（Rust）

推荐用高级语言编译出 WASM，不要手写 WAT。

## 构建

需要 Rust（1.63 起）与 wasm32-unknown-unknown 目标：Debian/Ubuntu 上
`apt install cargo libstd-rust-dev-wasm32`，用 rustup 时 `rustup target add wasm32-unknown-unknown`。

```sh
cargo build --release
cp target/wasm32-unknown-unknown/release/myplugin.wasm main.wasm
```

## 开发与安装

- 开发模式：`sonvex-cli plugin dev .`，每次保存都重新构建（cargo build --release，复制为
  main.wasm）并重新安装。
- 安装到应用插件目录：`sonvex-cli plugin install .`；新安装的插件默认禁用，用
  `sonvex-cli plugin enable <id>` 启用。
- 正在运行的 `sonvex-cli serve` 或应用保留已加载的插件，下次启动时才读取安装、更新、启用与禁用。
- 分发：`sonvex-cli plugin package . -o out.zip`，然后在应用中导入该 zip。

## process 与预算

- 宿主每个音频块调用一次 `process(data, samples, channels, queued_ms)`：data 指向整块交错排列
  的 32 位浮点数，samples 是整块浮点数的个数（各声道合计），channels 是声道数。宿主每 10 ms
  调用一次，48 kHz 下每声道 480 帧：单声道 samples = 480，立体声 960。
- 每次调用（连同宿主为它调用的 alloc / dealloc）预算 100000 fuel，每条 WASM 指令 1 个单位；
  用完即失败，连续失败的节点会被跳过。本模板大小的双二阶低通滤波器处理一个 20 ms 立体声块约用
  79000 个单位（每个浮点数约 41 条指令）。
- 用量可这样查看：`plugin-host run . process:1920:2`，每次调用后打印 `fuel 用量 of 100000`。

## 模板说明

- 宿主函数从模块 "sonvex" 导入；模块导出 alloc / dealloc / api_version / init / process /
  handle_message / deinit，字符串通过插件内存传递。导出的签名必须与宿主一致，否则加载失败并
  指出是哪个导出。全部宿主函数见 Sonvex 源码中的 docs/plugins/api-reference.md。
- 没有 WASI：所有 I/O 都经由宿主 API，所需能力在 plugin.json 中声明。
- `process` 中不要调用宿主函数。
- 面板（panel.html）通过 postMessage 桥调用宿主 API。

## 手写 WAT

仅在体积敏感、没有工具链时使用：`sonvex-cli plugin create <id> --runtime wasm --lang wat`。
)";

// Cargo names the output after the package, so "myplugin" becomes the myplugin.wasm that the
// readme copies. The cdylib type makes the compiler link a loadable module with the exported
// functions; the default library type would give an .rlib and nothing to copy. The release
// settings keep the module small: aborting needs no unwinding code, and link-time optimization
// drops unused library parts. There are no dependencies, so a build downloads no crates.
const std::string_view kRustCargoToml = R"([package]
name = "myplugin"
version = "1.0.0"
edition = "2021"

[lib]
crate-type = ["cdylib"]

[profile.release]
panic = "abort"
lto = true
opt-level = "s"
)";

// Makes a plain `cargo build --release` compile for WASM and write below
// target/wasm32-unknown-unknown/release, the path used in the readme and in the module's comments.
// Without it Cargo would build for the developer's own machine into target/release. Cargo looks
// for such settings in a .cargo folder, a name that the package command leaves out of the archive.
const std::string_view kRustCargoConfig = R"([build]
target = "wasm32-unknown-unknown"
)";

// The RS delimiter is needed because the code contains `(rust)"`, whose last two characters would
// end a plain raw literal. Memory goes through layout on both sides: alloc(0) and dealloc(p, 0)
// both mean one byte, and an impossible size gives null instead of a panic. In handle_message
// "ping" is tested first, so a text with both words only logs "pong". The payload carries a length
// but no closing NUL, so "echo" copies it into a CText before set_config; binding key and value to
// names keeps them alive during the call.
const std::string_view kRustLib = R"RS(//! Sonvex WASM 插件模板（Rust）。
//!
//! 构建：`cargo build --release`，再把产物
//! target/wasm32-unknown-unknown/release/<crate>.wasm 复制为 main.wasm。
//! 没有 WASI：所有 I/O 都经由宿主 API（模块 "sonvex"），能力在 plugin.json 中声明。

use std::alloc::Layout;

// 内存分配使用 Rust 标准库的分配器：宿主每条消息、每个事件都会 alloc 一块并在用完后
// dealloc，dealloc 必须真正释放，否则内存很快耗尽。

// 宿主导入（模块 "sonvex"）：签名必须与宿主完全一致。
// 需要更多宿主函数（audio_state、notify、fs_read、http_request 等）时在此启用。
#[link(wasm_import_module = "sonvex")]
#[allow(dead_code)]
extern "C" {
    fn log(level: i32, msg: *const u8);
    fn get_config(key: *const u8) -> i32;
    fn set_config(key: *const u8, value: *const u8) -> i32;
    fn set_panel_icon(panel_id: *const u8, icon: *const u8);
}

/// 以 NUL 结尾的文本副本，作为宿主函数的参数；随作用域结束释放。
struct CText(Vec<u8>);

impl CText {
    fn new(text: &str) -> CText {
        let mut bytes = Vec::with_capacity(text.len() + 1);
        bytes.extend_from_slice(text.as_bytes());
        bytes.push(0);
        CText(bytes)
    }
    fn ptr(&self) -> *const u8 {
        self.0.as_ptr()
    }
}

/// 读取宿主返回的 NUL 结尾文本（空指针为空文本）。
/// 宿主结果经本模块的 alloc 分配；get_config 等返回的新块用完后可按 长度 + 1 dealloc。
#[allow(dead_code)]
fn read_cstr(ptr: i32) -> Vec<u8> {
    let mut out = Vec::new();
    if ptr == 0 {
        return out;
    }
    let mut p = ptr as *const u8;
    unsafe {
        while *p != 0 {
            out.push(*p);
            p = p.add(1);
        }
    }
    out
}

/// (指针, 长度) 所指的字节；空指针或长度 <= 0 时为空。
fn read_payload(ptr: i32, len: i32) -> &'static [u8] {
    if ptr == 0 || len <= 0 {
        return &[];
    }
    unsafe { std::slice::from_raw_parts(ptr as *const u8, len as usize) }
}

/// 宿主按同一长度调用 alloc 与 dealloc；长度 0 按 1 字节处理。
fn layout(n: u32) -> Option<Layout> {
    Layout::from_size_align((n as usize).max(1), 4).ok()
}

#[no_mangle]
pub extern "C" fn alloc(n: u32) -> *mut u8 {
    match layout(n) {
        Some(l) => unsafe { std::alloc::alloc(l) },
        None => std::ptr::null_mut(),
    }
}

#[no_mangle]
pub extern "C" fn dealloc(ptr: *mut u8, n: u32) {
    if let (false, Some(l)) = (ptr.is_null(), layout(n)) {
        unsafe { std::alloc::dealloc(ptr, l) }
    }
}

#[no_mangle]
pub extern "C" fn api_version() -> i32 {
    1
}

#[no_mangle]
pub extern "C" fn init() -> i32 {
    unsafe {
        set_panel_icon(b"control\0".as_ptr(), "\u{1F9E9}\0".as_ptr());
        log(2, CText::new("plugin initialized (rust)").ptr());
    }
    0
}

/// 每个音频块调用一次：data 指向整块交错排列的 32 位浮点数（立体声为 L R L R …），
/// samples 是整块浮点数的个数（各声道合计，不是帧数），channels 是声道数，
/// 帧数为 samples / channels。宿主每 10 ms 调用一次，48 kHz 下每声道 480 帧（立体声 960 个）。
/// 返回 0 表示已处理（宿主取回整块），1 表示旁路（宿主丢弃改动）。
/// process 中不得调用宿主函数，也不得分配内存。
/// 预算：每次调用 100000 fuel，每条 WASM 指令 1 个单位；本模板大小的双二阶滤波器
/// 处理 20 ms 立体声块约用 79000 个单位（每个浮点数约 41 条指令）；
/// `plugin-host run . process:1920:2` 逐次打印用量。
#[no_mangle]
pub extern "C" fn process(data: *mut f32, samples: i32, channels: i32, _queued_ms: f64) -> i32 {
    if data.is_null() || samples <= 0 || channels <= 0 {
        return 1;
    }
    let block = unsafe { std::slice::from_raw_parts_mut(data, samples as usize) };
    // 示例：整块放大一倍。
    // for s in block.iter_mut() { *s *= 2.0; }
    // 逐帧处理（每帧 channels 个值，第 0 个为左声道）：
    // for frame in block.chunks_exact_mut(channels as usize) { frame[0] *= 2.0; }
    let _ = block;
    0
}

#[no_mangle]
pub extern "C" fn handle_message(ptr: i32, len: i32) -> i32 {
    let text = std::str::from_utf8(read_payload(ptr, len)).unwrap_or("");
    if text.contains("ping") {
        unsafe { log(2, CText::new("pong").ptr()) };
    } else if text.contains("echo") {
        let (key, value) = (CText::new("lastEcho"), CText::new(text));
        unsafe { set_config(key.ptr(), value.ptr()) };
    }
    0
}

#[no_mangle]
pub extern "C" fn deinit() {}
)RS";

// Goes with kMainWat and repeats its block layout in bytes: 480 stereo frames are 960 floats, so
// process may touch 960 × 4 = 3840 bytes from data onwards. The suggested process:1920:2 tries a
// block twice that long, so a per-sample loop that stays within 100000 fuel there has room to
// spare at the host's 10 ms. The compiled file has to be named main.wasm, as the entry in
// kWasmManifest says.
const std::string_view kWatReadme = R"(# 插件骨架

- `main.wat` 用 wat2wasm 或 wat crate 编译为 `main.wasm`，并放回本目录
  （`sonvex-cli plugin create` 已编译过一次，`sonvex-cli plugin dev .` 每次保存都重新编译并安装）。
- 安装：`sonvex-cli plugin install .`（新安装的插件默认禁用，用 `sonvex-cli plugin enable <id>`
  启用），或用 `sonvex-cli plugin package .` 打包后在应用中导入 zip。正在运行的 serve 或应用
  下次启动时才加载改动。
- `process(data, samples, channels, queued)`：data 处是整块交错排列的 32 位浮点数，共 samples
  个（各声道合计；宿主每 10 ms 调用一次，每声道 480 帧），即 samples × 4 字节；每次调用预算
  100000 fuel，每条指令 1 个单位，`plugin-host run . process:1920:2` 打印用量。
- 宿主函数一览：Sonvex 源码中的 docs/plugins/api-reference.md。
- 面板（panel.html）通过 postMessage 调用宿主 API（get_config、set_config、trigger）。
- 能力（config.read、config.write、dsp.node 等）在 plugin.json 中声明。
)";

// Static text lies at 0x100 and 0x108, below the heap at 0x2000; added data must stay under that.
// A first alloc(5) rounds to 8, stores the size at 0x2000, returns 0x2008 and moves the heap to
// 0x2010. After dealloc, alloc(3) also rounds to 8 and gets 0x2008 again. Blocks are never split,
// and dealloc ignores $n because the size stays in the header. Growth rounds up to pages: an end
// of 0x40010 needs 5, so the initial 4 grow by 1. The limit on $n keeps the rounding from
// wrapping, and a failed growth returns 0.
const std::string_view kMainWat = R"(;; Sonvex WASM plugin template
;; Build: `sonvex-cli plugin package <dir>` after compiling, or wat2wasm main.wat -o main.wasm
;; Host API import table: docs/plugins/api-reference.md (in the Sonvex sources)
(module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (import "sonvex" "get_config" (func $get_config (param i32) (result i32)))
  (import "sonvex" "set_config" (func $set_config (param i32 i32) (result i32)))
  ;; Sets the icon of this plugin's sidebar panel in the settings window (text or emoji).
  (import "sonvex" "set_panel_icon" (func $set_panel_icon (param i32 i32)))

  (memory (export "memory") 4)

  ;; The heap after the static data: blocks of [size][next free][bytes], 8-byte
  ;; aligned. dealloc puts a block on the free list and alloc takes the first free
  ;; block that is large enough, so memory is reused: the host allocates and frees
  ;; one block per message and event.
  (global $heap (mut i32) (i32.const 0x2000))
  (global $free (mut i32) (i32.const 0))

  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32) (local $prev i32) (local $end i32)
    (if (i32.gt_u (local.get $n) (i32.const 0x7fff0000)) (then (return (i32.const 0))))
    (local.set $n (i32.and (i32.add (local.get $n) (i32.const 7)) (i32.const -8)))
    (local.set $p (global.get $free))
    (block $searched
      (loop $next
        (br_if $searched (i32.eqz (local.get $p)))
        (if (i32.ge_u (i32.load (i32.sub (local.get $p) (i32.const 8))) (local.get $n))
          (then
            (if (local.get $prev)
              (then (i32.store (i32.sub (local.get $prev) (i32.const 4))
                               (i32.load (i32.sub (local.get $p) (i32.const 4)))))
              (else (global.set $free (i32.load (i32.sub (local.get $p) (i32.const 4))))))
            (return (local.get $p))))
        (local.set $prev (local.get $p))
        (local.set $p (i32.load (i32.sub (local.get $p) (i32.const 4))))
        (br $next)))
    ;; None fits: a new block at the end, growing the memory when needed.
    (local.set $p (i32.add (global.get $heap) (i32.const 8)))
    (local.set $end (i32.add (local.get $p) (local.get $n)))
    (if (i32.lt_u (local.get $end) (local.get $p)) (then (return (i32.const 0))))
    (if (i32.gt_u (local.get $end) (i32.shl (memory.size) (i32.const 16)))
      (then
        (if (i32.eq (memory.grow (i32.sub (i32.shr_u (i32.add (local.get $end) (i32.const 0xffff))
                                                      (i32.const 16))
                                           (memory.size)))
                    (i32.const -1))
          (then (return (i32.const 0))))))
    (i32.store (i32.sub (local.get $p) (i32.const 8)) (local.get $n))
    (global.set $heap (local.get $end))
    (local.get $p))

  (func (export "dealloc") (param $p i32) (param $n i32)
    (if (i32.eqz (local.get $p)) (then (return)))
    (i32.store (i32.sub (local.get $p) (i32.const 4)) (global.get $free))
    (global.set $free (local.get $p)))

  (func (export "api_version") (result i32)
    (i32.const 1))

  (func (export "init") (result i32)
    (i32.store (i32.const 0) (i32.const 0))
    (call $set_panel_icon (i32.const 0x100) (i32.const 0x108))
    (i32.const 0))

  ;; Once per audio block. $data: the address of the whole block, $samples 32-bit
  ;; floats interleaved by channel (L R L R ... for stereo), so $samples * 4 bytes;
  ;; $samples counts all channels together (every 10 ms, 480 frames: 960 for stereo), and a
  ;; frame is $channels floats. Returns 0 handled (the host copies the block back),
  ;; 1 bypass. Budget: 100000 fuel per call, one unit per instruction.
  (func (export "process") (param $data i32) (param $samples i32) (param $channels i32)
        (param $queued f64) (result i32)
    (i32.const 0))

  (func (export "handle_message") (param $ptr i32) (param $len i32) (result i32)
    (i32.const 0))

  (func (export "deinit"))

  (data (i32.const 0x100) "control\00")
  (data (i32.const 0x108) "\f0\9f\a7\a9\00"))
)";

// Each call makes a random id and installs its own listener before it posts, so overlapping calls
// can be answered in any order: a listener skips messages whose id is not its own and removes
// itself once its answer has come. An answer with ok set resolves the promise with value,
// otherwise error becomes the text of a rejection. The get_config call on load needs the
// config.read capability from the manifest. The colours use CSS variables that the page does not
// define, so they must come from whoever embeds it.
const std::string_view kPanelHtml = R"(<!DOCTYPE html>
<html lang="zh">
<head>
  <meta charset="utf-8">
  <title>插件面板</title>
  <style>
    body {
      background: hsl(var(--surface));
      color: hsl(var(--on-surface));
      padding: 20px;
    }
    .card {
      background: hsl(var(--surface-bright));
      border: 1px solid hsl(var(--border));
      border-radius: 1rem;
      padding: 16px;
    }
    h1 {
      color: hsl(var(--primary));
    }
  </style>
</head>
<body>
  <div class="card">
    <h1>插件面板</h1>
    <p>在此编写你的插件 UI，通过 postMessage 桥调用宿主 API</p>
  </div>
  <script>
    // The panel side of the host bridge: one request, one answer with the same id.
    function call(api, args) {
      return new Promise(function (resolve, reject) {
        var id = Math.random().toString(36).slice(2);
        function onMessage(event) {
          var data = event.data;
          if (!data || data.__sonvex !== 1 || data.id !== id) return;
          window.removeEventListener('message', onMessage);
          if (data.ok) {
            resolve(data.value);
          } else {
            reject(new Error(data.error));
          }
        }
        window.addEventListener('message', onMessage);
        window.parent.postMessage({ __sonvex: 1, id: id, api: api, args: args || {} }, '*');
      });
    }

    window.addEventListener('load', function () {
      call('get_config', {}).then(function (config) {
        console.log(config);
      });
    });
  </script>
</body>
</html>
)";

// The long file name follows from kNativeCargoToml: Cargo turns the dashes of
// "sonvex-example-mynative" into underscores, and Linux libraries get a lib prefix, which gives
// libsonvex_example_mynative.so. The host looks for the entry plus extension alone, so the copy
// has to drop that prefix; Windows builds have none. Copying out of target matters for a second
// reason: the package command leaves target folders out, so a library left there would be missing
// from the archive.
const std::string_view kNativeReadme = R"(# Native 插件骨架

## 构建

需要 Rust 1.63 起（Debian/Ubuntu：`apt install cargo`）。`sonvex-cli plugin create` 已构建过一次，
`sonvex-cli plugin dev .` 每次保存都重新构建并安装，两者都把 target/release/lib*.so 复制为
`entry` 给出的名字加 .so。手动构建：

```sh
cargo build --release
cp target/release/libsonvex_example_mynative.so <entry>.so
```

安装：`sonvex-cli plugin install .`；新安装的插件默认禁用，用 `sonvex-cli plugin enable <id>`
启用。正在运行的 serve 或应用下次启动时才加载改动。

## 说明

- native 插件拥有宿主的全部权限，适合实时处理、硬件与深度系统集成；普通逻辑与面板请优先使用
  WASM 插件（沙箱运行）。
- 按需在 plugin.json 中声明能力；process() 中绝不调用宿主函数。

## 跨平台打包

宿主按操作系统给 `entry` 追加 .dll、.so 或 .dylib，因此打包前必须去掉 Linux 与 macOS 产物的
lib 前缀：

```sh
mv target/release/lib<name>.so <name>.so
mv target/release/lib<name>.dylib <name>.dylib
```

Windows 产物 <name>.dll 无需处理。
)";

// No build target is set, so the library is made for the developer's own machine and lands
// directly in target/release, where the native readme expects it. Renaming the package changes the
// library's file name and with it the cp line there. Stripping debug information leaves the
// exported sonvex_plugin_ functions in place, which the host needs to find by name.
const std::string_view kNativeCargoToml = R"([package]
name = "sonvex-example-mynative"
version = "1.0.0"
edition = "2021"

[lib]
crate-type = ["cdylib"]

# Without it the library carries the standard library's debug information (11 MB).
[profile.release]
strip = "debuginfo"
)";

// The structs mirror a C header, so repr(C) and the field order are binding. Seven function
// pointers stand before ctx, which puts it at byte 56 on a 64-bit system; a field inserted earlier
// would shift everything behind it. An Option around a function pointer has the pointer's size and
// reads null as None, so init tests log before calling it. The id is written twice because concat!
// takes literals, not constants. INFO holds raw pointers and can be a static only through the Sync
// impl; they point to constant text ending in NUL.
const std::string_view kNativeLib = R"RS(//! Sonvex native 插件模板（cdylib）。
//! 下列结构须与 Sonvex 安装的 C 头文件一致：
//! $(pkg-config --variable=includedir sonvex-plugin)/sonvex/sonvex_plugin_abi.h（也可用 bindgen 由它生成）。
#![allow(non_camel_case_types, dead_code)]

use std::os::raw::{c_char, c_void};

#[repr(C)]
#[derive(Clone, Copy, PartialEq, Eq)]
pub enum svp_result_t {
    SVP_OK = 0,
    SVP_ERR_NOT_IMPLEMENTED = 1,
    SVP_ERR_INVALID_ARG = 2,
    SVP_ERR_RUNTIME = 3,
    SVP_ERR_BUFFER_TOO_SMALL = 4,
    SVP_ERR_PERMISSION = 5,
}

#[repr(C)]
pub struct svp_plugin_info_t {
    pub abi_version: u32,
    pub api_version: u32,
    pub id: *const c_char,
    pub version: *const c_char,
}

unsafe impl Sync for svp_plugin_info_t {}

type Ctx = *mut c_void;
type Text = *const c_char;
type Buf = *mut c_char;

#[repr(C)]
pub struct svp_host_api_t {
    pub log: Option<unsafe extern "C" fn(Ctx, i32, Text) -> svp_result_t>,
    pub get_config: Option<unsafe extern "C" fn(Ctx, Text, Buf, *mut u32) -> svp_result_t>,
    pub set_config: Option<unsafe extern "C" fn(Ctx, Text, Text) -> svp_result_t>,
    pub emit_event: Option<unsafe extern "C" fn(Ctx, Text, Text) -> svp_result_t>,
    pub send_message: Option<unsafe extern "C" fn(Ctx, Text, *const u8, u32) -> svp_result_t>,
    pub audio_state: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    pub connected_devices: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    /// The context pointer itself; fields are only ever appended after it.
    pub ctx: Ctx,
    pub play_sound: Option<unsafe extern "C" fn(Ctx, Text) -> svp_result_t>,
    pub plugin_dir: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    pub register_hotkey: Option<unsafe extern "C" fn(Ctx, Text, *mut u64) -> svp_result_t>,
    pub open_window: Option<unsafe extern "C" fn(Ctx, Text) -> svp_result_t>,
    pub fs_read: Option<unsafe extern "C" fn(Ctx, Text, Buf, *mut u32) -> svp_result_t>,
    pub fs_write: Option<unsafe extern "C" fn(Ctx, Text, Text) -> svp_result_t>,
    pub set_timeout: Option<unsafe extern "C" fn(Ctx, u64, Text, *mut u64) -> svp_result_t>,
    pub clear_timeout: Option<unsafe extern "C" fn(Ctx, u64) -> svp_result_t>,
    pub http_request:
        Option<unsafe extern "C" fn(Ctx, Text, Text, Text, Text, *mut u64) -> svp_result_t>,
    pub set_interval: Option<unsafe extern "C" fn(Ctx, u64, Text, *mut u64) -> svp_result_t>,
    pub clear_interval: Option<unsafe extern "C" fn(Ctx, u64) -> svp_result_t>,
    pub open_url: Option<unsafe extern "C" fn(Ctx, Text) -> svp_result_t>,
    pub notify: Option<unsafe extern "C" fn(Ctx, Text, Text) -> svp_result_t>,
    pub locale: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    pub host_info: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    pub clipboard_read: Option<unsafe extern "C" fn(Ctx, Buf, *mut u32) -> svp_result_t>,
    pub clipboard_write: Option<unsafe extern "C" fn(Ctx, Text) -> svp_result_t>,
    pub set_panel_icon: Option<unsafe extern "C" fn(Ctx, Text, Text) -> svp_result_t>,
}

const PLUGIN_ID: &str = "dev.sonvex.example.mynative";
const PLUGIN_ID_C: &[u8] = concat!("dev.sonvex.example.mynative", "\0").as_bytes();

static INFO: svp_plugin_info_t = svp_plugin_info_t {
    abi_version: 1,
    api_version: 1,
    id: PLUGIN_ID_C.as_ptr() as *const c_char,
    version: b"1.0.0\0".as_ptr() as *const c_char,
};

#[no_mangle]
pub extern "C" fn sonvex_plugin_info() -> *const svp_plugin_info_t {
    &INFO
}

#[no_mangle]
pub unsafe extern "C" fn sonvex_plugin_init(host: *const svp_host_api_t) -> svp_result_t {
    if let Some(host) = host.as_ref() {
        if let Some(log) = host.log {
            let line = format!("{} initialized\0", PLUGIN_ID);
            log(host.ctx, 2, line.as_ptr() as *const c_char);
        }
    }
    svp_result_t::SVP_OK
}

#[no_mangle]
pub extern "C" fn sonvex_plugin_deinit() {}

/// 实时安全的处理写在这里；process() 绝不调用宿主函数。
/// data 指向整块交错排列的 32 位浮点数（立体声为 L R L R …），samples 为整块浮点数的个数
/// （各声道合计，不是帧数），channels 为声道数；宿主每 10 ms 调用一次，每声道 480 帧。
/// *bypass 进入时为 0，未改动数据时置为非 0。
#[no_mangle]
pub unsafe extern "C" fn sonvex_plugin_process(
    data: *mut f32,
    samples: u32,
    channels: u32,
    _queued_ms: f64,
    bypass: *mut u32,
) -> svp_result_t {
    if data.is_null() || samples == 0 || channels == 0 {
        if !bypass.is_null() {
            *bypass = 1;
        }
        return svp_result_t::SVP_OK;
    }
    let block = std::slice::from_raw_parts_mut(data, samples as usize);
    // 示例：整块放大一倍。
    // for s in block.iter_mut() { *s *= 2.0; }
    let _ = block;
    svp_result_t::SVP_OK
}

#[no_mangle]
pub extern "C" fn sonvex_plugin_handle_message(
    _source: *const c_char,
    _topic: *const c_char,
    _payload: *const u8,
    _payload_len: u32,
) -> svp_result_t {
    svp_result_t::SVP_OK
}
)RS";

}  // namespace sonvex_cli::commands::templates
