"""What the user must see and what must be left behind, written down
independently of the wizard's source. The Linux sandbox runs and the macOS
end-to-end driver (macdriver.py) both read this table: the scenario
sequences at the end are the ones both platforms run."""

import json
import re

TITLE = "Tarnwick 安装配置工具（macOS）"

WELCOME = ("question", TITLE,
           "本程序将自动完成 Tarnwick 的安装与配置：\n\n  • 自动检测/安装 Homebrew、Node.js\n"
           "  • 自动安装 Tarnwick 并配置全球主流模型\n\n准备好后点击「开始配置」。",
           "开始配置", "取消", "dialog-information")
BREW_QUESTION = ("question", TITLE,
                 "未检测到 Homebrew（macOS 的软件包管理器，安装 Node.js 需要它）。\n\n"
                 "点击「安装」将打开一个 Terminal 窗口自动安装。\n"
                 "过程中如果弹出系统的「安装命令行开发者工具」窗口，或要求输入开机密码，请按提示点击/输入即可。",
                 "安装", "取消", "dialog-information")


def node_question(state):
    return ("question", TITLE, state + "\n\n点击「安装」将通过 Homebrew 自动安装 Node.js。",
            "安装", "取消", "dialog-information")


KEY_HINT = ("question", "获取 API Key",
            "需要 Plovera API Key 才能继续。\n\n请点击「打开个人主页」，在「令牌」页面新建密钥，\n"
            "复制后回到此处继续输入。",
            "打开个人主页", "已有密钥，直接输入", "dialog-information")
KEY_ENTRY = ("entry", "输入 API Key", "请将 API Key 粘贴到下方（以 sk- 开头）：", "hidden")
VALIDATING = ("progress", "正在验证 API Key", [])
MODEL_PROMPT = "选择默认使用的模型（之后可在 Tarnwick 内切换）："
SANDBOX_OPTIONS = [
    "标准（推荐）— 可执行文件操作和网络请求，适合大多数用户",
    "宽松 — 允许更多系统操作，适合开发者和高级用户",
    "严格 — 启用完整沙箱隔离，性能略低但最安全",
]
SANDBOX_LIST = ("list", TITLE, "选择 Tarnwick 的沙箱安全级别（初次使用推荐选择「标准」）：",
                SANDBOX_OPTIONS)
AUTOSTART = ("question", TITLE, "是否要在开机时自动启动 Tarnwick？\n（可以随时在系统设置的登录项里关闭）",
             "开机自启", "不用，手动启动", "dialog-question")
CLOSING = ("info", TITLE,
           "✓  Tarnwick 已安装并配置完成！\n\n双击桌面上的「Tarnwick」图标即可启动。\n\n"
           "首次启动网关约需 30-50 秒，请耐心等待。",
           "完成", "dialog-information")


def model_list(items):
    return ("list", TITLE, MODEL_PROMPT, items)


def failure(prefix, text):
    return ("error", TITLE, prefix + "：\n\n" + text, "OK", "dialog-error")


def autostart_failed(text):
    return ("info", TITLE,
            "配置已完成，但开机自启注册失败：\n\n" + text + "\n\n可以双击桌面的 Tarnwick 图标手动启动。",
            "OK", "dialog-warning")


def rejected(text):
    return ("error", "验证失败", "API Key 验证失败：" + text, "OK", "dialog-error")


def retry(text):
    return ("question", "验证失败", "验证失败（网络问题，非密钥错误）：" + text + "\n\n是否重试？",
            "重试", "取消", "dialog-warning")


def progress(title, *lines):
    return ("progress", title, ["#" + l for l in lines])


HOMEBREW_PROGRESS_FIRST = "请在弹出的 Terminal 窗口中完成安装..."
# Every line of the Homebrew panel after the first: the seconds left.
HOMEBREW_COUNTDOWN = re.compile(r"请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 \d+ 秒）\.\.\.")
# The label may show either text: the first, or one of the countdown's.
HOMEBREW_PROGRESS = ("progress", "正在安装 Homebrew",
                     ["#" + HOMEBREW_PROGRESS_FIRST, HOMEBREW_COUNTDOWN])
NODE_PROGRESS = progress("正在安装 Node.js", "已打开 Terminal 窗口安装，请查看该窗口的实时进度（可能需要几分钟）...")
TARNWICK_PROGRESS = progress("正在安装 Tarnwick", "正在安装，请稍候（约 1-2 分钟）...")


def config_json(base, key, model, strict):
    doc = {
        "models": {"providers": {"openai": {
            "baseUrl": base + "/v1",
            "apiKey": key,
            "models": [{
                "id": model, "name": model, "reasoning": False, "input": ["text", "image"],
                "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0},
                "contextWindow": 128000, "maxTokens": 8192,
            }],
        }}},
        "agents": {"defaults": {"model": {"primary": "openai/" + model},
                                "sandbox": {"mode": "all" if strict else "off"}}},
        "gateway": {"mode": "local"},
    }
    return json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")


PLIST_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
              '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
              '<plist version="1.0">\n<dict>\n')


def info_plist():
    entries = [("CFBundleName", "Tarnwick"), ("CFBundleDisplayName", "Tarnwick"),
               ("CFBundleIdentifier", "top.quenberry.tarnwick"), ("CFBundleExecutable", "Tarnwick"),
               ("CFBundleIconFile", "AppIcon"), ("CFBundlePackageType", "APPL"),
               ("CFBundleShortVersionString", "1.0.0"), ("LSMinimumSystemVersion", "11.0")]
    body = "".join("\t<key>%s</key>\n\t<string>%s</string>\n" % e for e in entries)
    body += "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n"
    # arm64 first: a script-only bundle would otherwise start under Rosetta
    # on Apple silicon; x86_64 second, so that an Intel Mac finds its own
    # among the architectures the app supports (Apple's reference for
    # LSArchitecturePriority).
    body += ("\t<key>LSArchitecturePriority</key>\n\t<array>\n\t\t<string>arm64</string>\n"
             "\t\t<string>x86_64</string>\n\t</array>\n")
    return (PLIST_HEAD + body + "</dict>\n</plist>\n").encode("utf-8")


def agent_plist(home):
    """The agent for the home folder `home`: the launch script run by a login
    shell, its output appended to the user's own log folder."""
    log = home + "/Library/Logs/Tarnwick/autostart.log"
    body = ("\t<key>Label</key>\n\t<string>top.quenberry.tarnwick</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/bash</string>\n"
            "\t\t<string>-lc</string>\n\t\t<string>%s/.tarnwick/start-tarnwick.sh</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "\t<key>StandardOutPath</key>\n\t<string>%s</string>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>%s</string>\n"
            % (home, log, log))
    return (PLIST_HEAD + body + "</dict>\n</plist>\n").encode("utf-8")


def trampoline(script_path):
    return ('#!/bin/bash\nopen -a Terminal "%s"\n' % script_path).encode("utf-8")


# The scenarios both platforms run, dialog by dialog.
#
# The key entry cancelled: nothing more is asked.
KEY_CANCELLED = [WELCOME, KEY_HINT, KEY_ENTRY]
# Homebrew installed (Node.js and Tarnwick present), then the key entry
# cancelled.
HOMEBREW_THEN_KEY_CANCELLED = [WELCOME, BREW_QUESTION, HOMEBREW_PROGRESS, KEY_HINT, KEY_ENTRY]

# Nothing installed but an old Node.js: Homebrew and Node.js come through
# Terminal windows, Tarnwick through npm, then the key and the choices.
OLD_NODE = "v20.11.0"
INSTALL_MODELS = ["claude-sonnet-4", "gpt-4o", "deepseek-chat"]  # as the service's list is filtered
INSTALL_EVERYTHING = [
    WELCOME, BREW_QUESTION, HOMEBREW_PROGRESS,
    node_question("Node.js 版本过低（需要 22.19+），当前版本：" + OLD_NODE),
    NODE_PROGRESS, TARNWICK_PROGRESS, KEY_HINT, KEY_ENTRY, VALIDATING,
    model_list(INSTALL_MODELS), SANDBOX_LIST, AUTOSTART, CLOSING]


def progress_lines_match(expected, lines):
    """Whether a progress dialog's '#' lines fit the expected ones, where a
    compiled pattern in the expected list stands for any number of lines
    that match it."""
    i = 0
    for want in expected:
        if isinstance(want, str):
            if i >= len(lines) or lines[i] != want:
                return False
            i += 1
        else:
            while i < len(lines) and lines[i].startswith("#") and want.fullmatch(lines[i][1:]):
                i += 1
    return i == len(lines)
