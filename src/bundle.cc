#include "bundle.h"

#include "config.h"
#include "configwriter.h"
#include "platform/fs.h"
#include "textfill.h"

namespace tarnwick {

namespace {

constexpr std::string_view kInfoPlistTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleName</key>
	<string>{{displayName}}</string>
	<key>CFBundleDisplayName</key>
	<string>{{displayName}}</string>
	<key>CFBundleIdentifier</key>
	<string>{{bundleID}}</string>
	<key>CFBundleExecutable</key>
	<string>{{execName}}</string>
	<key>CFBundleIconFile</key>
	<string>AppIcon</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0.0</string>
	<key>LSMinimumSystemVersion</key>
	<string>11.0</string>
	<key>NSHighResolutionCapable</key>
	<true/>
	<key>LSArchitecturePriority</key>
	<array>
		<string>arm64</string>
		<string>x86_64</string>
	</array>
</dict>
</plist>
)";

constexpr std::string_view kTrampolineTemplate = R"(#!/bin/bash
open -a Terminal "{{scriptPath}}"
)";

}  // namespace

std::string infoPlist(const std::string& displayName, const std::string& bundleID,
                      const std::string& execName) {
  return fillTemplate(kInfoPlistTemplate, {
                                              {"displayName", xmlEscape(displayName)},
                                              {"bundleID", xmlEscape(bundleID)},
                                              {"execName", xmlEscape(execName)},
                                          });
}

std::string trampoline(const std::string& scriptPath) {
  return fillTemplate(kTrampolineTemplate, {{"scriptPath", bashEscape(scriptPath)}});
}

Error createAppBundle(const std::string& appPath, const std::string& displayName,
                      const std::string& bundleID, const std::string& execContent) {
  const std::string contentsDir = joinPath({appPath, "Contents"});
  const std::string macosDir = joinPath({contentsDir, "MacOS"});
  const std::string resourcesDir = joinPath({contentsDir, "Resources"});
  for (const std::string& value : {displayName, bundleID}) {
    if (!plistSafe(value)) {
      return Error::wrap("写入 Info.plist 失败: ",
                         Error("含有控制字符或无效的 UTF-8 编码: " + quote(value)));
    }
  }
  // The bundle is made whole under a name of its own: a link in its place,
  // whoever made it, names another application, which is never written.
  if (Error err = removeLink(appPath)) return Error::wrap("创建目录 " + appPath + " 失败: ", err);
  // One walk down to each folder, then every write from its descriptor: a
  // folder renamed in the Desktop meanwhile receives none of them. Each
  // folder is closed to others before anything is made in it, so that no
  // other account renames what the wizard makes there.
  auto made = [](const Result<Folder>& folder, const std::string& path) {
    return folder.err ? Error::wrap("创建目录 " + path + " 失败: ", folder.err) : Error();
  };
  const Result<Folder> app = openOwnDirs(appPath, 0755);
  if (Error err = made(app, macosDir)) return err;
  const Result<Folder> contents = app.value.makeSubDir("Contents", 0755);
  if (Error err = made(contents, macosDir)) return err;
  const Result<Folder> macos = contents.value.makeSubDir("MacOS", 0755);
  if (Error err = made(macos, macosDir)) return err;
  const Result<Folder> resources = contents.value.makeSubDir("Resources", 0755);
  if (Error err = made(resources, resourcesDir)) return err;

  const std::string& execName = displayName;
  if (Error err = contents.value.replaceFile("Info.plist",
                                             infoPlist(displayName, bundleID, execName), 0644)) {
    return Error::wrap("写入 Info.plist 失败: ", err);
  }
  if (Error err = resources.value.replaceFile("AppIcon.icns", iconICNS(), 0644)) {
    return Error::wrap("写入图标失败: ", err);
  }
  if (Error err = macos.value.replaceFile(execName, execContent, 0755)) {
    return Error::wrap("写入可执行文件失败: ", err);
  }
  // Whatever the Desktop's other users did meanwhile, the bundle at
  // `appPath` is the one written, or the run says it is not.
  for (const Folder* dir : {&app.value, &contents.value, &macos.value, &resources.value}) {
    if (Error err = dir->checkStillAtPath()) {
      return Error::wrap("创建目录 " + dir->path() + " 失败: ", err);
    }
  }
  return {};
}

Error createDesktopLauncher() {
  auto home = userHomeDir();
  if (home.err) return home.err;
  const std::string appPath = joinPath({home.value, "Desktop", "Tarnwick.app"});
  const std::string scriptPath = joinPath({tarnwickHome(), "start-tarnwick.sh"});
  return createAppBundle(appPath, "Tarnwick", "top.quenberry.tarnwick", trampoline(scriptPath));
}

}  // namespace tarnwick
