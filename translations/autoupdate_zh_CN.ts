<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>check</name>
    <message>
        <source>The signed release names the manifest %1, but the server does not serve it (%2): the release is incomplete on the server. Nothing was changed; tell the publisher.</source>
        <translation>已签名的升级包列出了清单 %1，但服务器没有提供它（%2）：服务器上的升级包不完整。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>%1 is longer than any signed release may have it: %2</source>
        <translation>%1 超出了签名升级包允许的长度：%2。服务器上的文件不可信；请通知发布方。</translation>
    </message>
    <message>
        <source>The FTP server has no signed release: it refused %1 (%2). Ask the publisher to publish the release with autoupdate-publish.</source>
        <translation>升级服务器上没有已签名的升级包：服务器拒绝了 %1（%2）。请让发布方用 autoupdate-publish 发布升级包。</translation>
    </message>
    <message>
        <source>%1 is not in the signed digest list of the release; ask the publisher to publish the release again with autoupdate-publish.</source>
        <translation>%1 不在升级包的签名摘要列表中。请让发布方用 autoupdate-publish 重新发布升级包。</translation>
    </message>
    <message>
        <source>%1 on the server is longer than its signed size of %2 bytes: it is not the file the publisher signed. Nothing of it was kept; tell the publisher.</source>
        <translation>服务器上的 %1 比签名时的大小（%2 字节）更长：它不是发布方签名的那个文件。下载的内容已全部丢弃，没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>The FTP server refused %1: %2</source>
        <translation>FTP 服务器拒绝了 %1：%2</translation>
    </message>
    <message>
        <source>The signature of SHA256SUMS carries no release statement; ask the publisher to sign the release with autoupdate-publish.</source>
        <translation>SHA256SUMS 的签名中没有升级声明。请让发布方用 autoupdate-publish 对升级包签名。</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message>
        <source>%1 (The release was checked twice, %2 s apart; if the vendor is publishing a release right now, check again in a few minutes.)</source>
        <translation>%1（已间隔 %2 秒检查了两次；如果发布方正在发布新版本，请几分钟后重新检测。）</translation>
    </message>
    <message>
        <source>
Mirror %1: %2</source>
        <translation>
镜像服务器 %1：%2</translation>
    </message>
    <message>
        <source>The signed release holds %1 in its manifest folder, but a manifest must be named log/&lt;version&gt;.ini, with the version in decimal digits; this one cannot be read. Nothing was changed; tell the publisher.</source>
        <translation>已签名的版本在清单目录中含有 %1，但清单必须命名为 log/&lt;版本号&gt;.ini（版本号为十进制数字），这个文件无法作为清单读取。没有做任何更改；请告知发布方。</translation>
    </message>
    <message>
        <source>The signed release holds the manifests %1 and %2, whose names differ only in letter case: they would be one file here. Nothing was changed; tell the publisher.</source>
        <translation>已签名的版本含有清单 %1 和 %2，两者的名称只有大小写不同，在本机会成为同一个文件。没有做任何更改；请告知发布方。</translation>
    </message>
    <message>
        <source>The release names the files %1 and %2, which would be one file in the installation: their names differ only in letter case. Nothing was changed; tell the publisher.</source>
        <translation>该版本含有文件 %1 和 %2，两者的名称只有大小写不同，在安装目录中会成为同一个文件。没有做任何更改；请告知发布方。</translation>
    </message>
</context>
<context>
    <name>command line</name>
    <message>
        <source>There is no display for the window (DISPLAY is not set): use --update for unattended runs, --check to see what the server offers, or --help.</source>
        <translation>没有可以显示窗口的桌面（未设置 DISPLAY）：无人值守运行请用 --update（use --update for unattended runs），用 --check 查看服务器提供的升级，或用 --help 查看说明。</translation>
    </message>
    <message>
        <source>--dir needs the installation folder after it.</source>
        <translation>--dir 后面要写安装目录。</translation>
    </message>
    <message>
        <source>The installation folder %1 (--dir or AUTOUPDATE_DIR) is not a folder.</source>
        <translation>安装目录 %1（--dir 或 AUTOUPDATE_DIR）不是一个目录。</translation>
    </message>
    <message>
        <source>autoupdate: unknown option %1</source>
        <translation>autoupdate：未知选项 %1</translation>
    </message>
    <message>
        <source>autoupdate: these options do not go together: %1</source>
        <translation>autoupdate：这些选项不能一起使用：%1</translation>
    </message>
    <message>
        <source>Usage: autoupdate [--dir &lt;installation&gt;]
                  [--check [--now] | --update [--no-launch] [--now] | --verify [--adopt] |
                   --repair | --help | --version] [--quiet] [--verbose]
       autoupdate [--dir &lt;installation&gt;] --resolve-script &lt;script&gt; done|retry

Without options the updater opens its window; arguments that do not begin
with &quot;-&quot; are ignored.
  --dir          the installation folder (also AUTOUPDATE_DIR); without it, the
                 program&apos;s own folder
  --check        check the update server and print what it offers
  --update       check, then download, verify and install every offered file
  --no-launch    with --update: do not start the product afterwards
  --now          with --check or --update: take a release whose rollout has not
                 reached this installation&apos;s group yet (support taking one site
                 early); a halted rollout stays halted
  --verify       check every installed file against the kept signed release,
                 offline; with --verbose also list the files that match
  --adopt        with --verify: take the server&apos;s signed release as the installed
                 one when every file of it is in place as signed
  --repair       fetch and install again the installed files that differ from
                 the installed release
  --resolve-script &lt;script&gt; done|retry
                 release a held update script: done when support finished it by
                 hand, retry when support undid what it did
  --help         show this text
  --version      show the program&apos;s version
  --quiet        print only when something changed or failed (for cron)
  --verbose      also write the log&apos;s lines (autoupdate.log) to standard error

Exit status: 0 up to date, updated, verified or repaired, 100 updates available
(--check), 3 files differ (--verify), 2 update or repair incomplete, 1 check
failed, nothing to verify or repair refused, 64 usage error.

The texts follow the desktop&apos;s language (LC_ALL, LC_MESSAGES, LANG) or the setting
language of autoupdate.ini (auto, zh_CN, en); the output&apos;s line formats do not change.
</source>
        <translation>用法：autoupdate [--dir &lt;安装目录&gt;]
                  [--check [--now] | --update [--no-launch] [--now] | --verify [--adopt] |
                   --repair | --help | --version] [--quiet] [--verbose]
       autoupdate [--dir &lt;安装目录&gt;] --resolve-script &lt;脚本&gt; done|retry

不带选项时打开升级窗口；不以“-”开头的参数会被忽略。
  --dir          安装目录（也可用 AUTOUPDATE_DIR）；不指定时为程序所在目录
  --check        检查升级服务器并列出可升级的内容
  --update       检查后下载、校验并安装所有可升级的文件
  --no-launch    与 --update 一起使用：升级后不启动主程序
  --now          与 --check 或 --update 一起使用：分批发布尚未轮到本安装所在批次时，
                 也现在就取得该版本（技术支持让个别站点提前升级）；已暂停的发布仍然暂停
  --verify       离线按保存的已签名版本检查每个已安装的文件；
                 加 --verbose 时也列出一致的文件
  --adopt        与 --verify 一起使用：当服务器上已签名版本的每个文件都已原样
                 在位时，把该版本记为已安装版本
  --repair       重新下载并安装与已安装版本不一致的文件
  --resolve-script &lt;脚本&gt; done|retry
                 解除被挂起的升级脚本：技术支持已手工完成时用 done，
                 已撤销其改动时用 retry
  --help         显示本说明
  --version      显示程序版本
  --quiet        只在有变化或出错时输出（适合 cron）
  --verbose      同时把日志（autoupdate.log）的内容输出到标准错误

退出状态：0 已是最新、已升级、校验一致或已修复，100 有可用升级（--check），
3 有文件不一致（--verify），2 升级或修复未完成，1 检测失败、无法校验或拒绝修复，
64 用法错误。

文字的语言跟随桌面（LC_ALL、LC_MESSAGES、LANG），或按 autoupdate.ini 中的
language 设置（auto、zh_CN、en）；输出各行的格式不变。
</translation>
    </message>
    <message>
        <source>--resolve-script needs the script&apos;s name and done or retry, for example: autoupdate --resolve-script scripts/00000005.sql done</source>
        <translation>--resolve-script 需要脚本名称以及 done 或 retry，例如：autoupdate --resolve-script scripts/00000005.sql done</translation>
    </message>
    <message>
        <source>The database cannot be reached: %1</source>
        <translation>无法连接数据库：%1</translation>
    </message>
    <message>
        <source>Another client holds the migration lock of the database; try again when its update has finished.</source>
        <translation>另一个客户端正持有数据库的迁移锁；请等它的升级结束后再试。</translation>
    </message>
    <message>
        <source>The update script %1 is not held (its last run: %2): nothing to release.</source>
        <translation>升级脚本 %1 没有被挂起（最近一次运行：%2），无需解除。</translation>
    </message>
</context>
<context>
    <name>database</name>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>无法打开 %1：%2</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>无法读取 %1：%2</translation>
    </message>
    <message>
        <source>The MySQL client library could not start a connection.</source>
        <translation>MySQL 客户端库无法建立连接（可能内存不足）。请关闭其他程序后重新检测。</translation>
    </message>
    <message>
        <source>The port %1 is not a TCP port number.</source>
        <translation>数据库端口 %1 不是有效的 TCP 端口号。请检查 Davazire.inf 中的数据库设置。</translation>
    </message>
    <message>
        <source>The parameter :%1 has no value.</source>
        <translation>参数 :%1 没有值（程序内部错误）。请联系技术支持。</translation>
    </message>
    <message>
        <source>The statement&apos;s marks do not match its named parameters.</source>
        <translation>语句中的占位符与命名参数不一致（程序内部错误）。请联系技术支持。</translation>
    </message>
</context>
<context>
    <name>download</name>
    <message>
        <source>The FTP server refused %1: %2. Check for updates again; if it stays so, tell the publisher.</source>
        <translation>FTP 服务器拒绝了 %1：%2。请重新检测；如果问题仍然存在，请通知发布方。</translation>
    </message>
    <message>
        <source>Fetching %1 failed: %2</source>
        <translation>下载 %1 失败：%2</translation>
    </message>
    <message>
        <source>%1 is not in the signed digest list</source>
        <translation>%1 不在签名摘要列表中。请重新检测；如果问题仍然存在，请通知发布方。</translation>
    </message>
    <message>
        <source>%1 does not have its signed size</source>
        <translation>%1 的大小与签名时不符，下载的文件已丢弃。请重新检测；如果问题仍然存在，请通知发布方。</translation>
    </message>
    <message>
        <source>The install step is missing.</source>
        <translation>缺少安装步骤（程序内部错误）。请联系技术支持。</translation>
    </message>
    <message>
        <source>No verified release to download; check for updates first.</source>
        <translation>没有已校验的升级包可下载。请先点击“检测”。</translation>
    </message>
    <message>
        <source>Cannot read %1: %2</source>
        <translation>无法读取 %1：%2</translation>
    </message>
    <message>
        <source>A file of this release could not be had, so the release is not installed and its update scripts are not run; check for updates again.</source>
        <translation>本次升级有文件未能下载，因此没有安装升级，也没有执行升级脚本。请重新检测后再下载。</translation>
    </message>
    <message>
        <source>Another row names the same file as another kind; a file is never both a script and something else. Tell the publisher.</source>
        <translation>另一行以不同的类型列出了同一个文件；一个文件不能既是脚本又是其他文件。请通知发布方。</translation>
    </message>
    <message>
        <source>Cannot create a temporary folder: %1</source>
        <translation>无法创建临时文件夹：%1。请检查磁盘空间和安装目录的写入权限。</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>无法写入 %1：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>Cannot name the verified file %1: %2</source>
        <translation>无法为已校验的文件 %1 改名：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>Cannot read %1: it is no longer a file</source>
        <translation>无法读取 %1：它已不再是一个文件。请重新检测。</translation>
    </message>
    <message>
        <source>No FTP session to the server is left; check the network, then check again.</source>
        <translation>与服务器的 FTP 连接已全部断开；请检查网络，然后重新检测。</translation>
    </message>
    <message>
        <source>The files cannot be put in place, so no update script ran. Remove what stands in the way (the reason names it), then update again.</source>
        <translation>文件无法放到位，因此没有执行任何升级脚本。请移除妨碍的对象（原因中已指明），然后重新升级。</translation>
    </message>
    <message>
        <source>The file %1 of this release could not be had (its row says why), so nothing of the release was installed and no update script ran. Check for updates again.</source>
        <translation>无法取得该版本的文件 %1（该行说明了原因），因此该版本没有安装任何内容，也没有执行升级脚本。请重新检测升级。</translation>
    </message>
</context>
<context>
    <name>files</name>
    <message>
        <source>a symbolic link stands where a folder was expected; links are never followed</source>
        <translation>此处应为文件夹，却是一个符号链接；程序从不跟随链接。请删除该链接后重试。</translation>
    </message>
    <message>
        <source>the path leads out of the folder %1; only names below it are used</source>
        <translation>该路径指向文件夹 %1 之外；只允许使用其下的路径。</translation>
    </message>
    <message>
        <source>a symbolic link stands where a file or folder was expected; links are never followed</source>
        <translation>此处应为文件或文件夹，却是一个符号链接；程序从不跟随链接。请删除该链接后重试。</translation>
    </message>
</context>
<context>
    <name>folder</name>
    <message>
        <source>The update folder has no file %1.</source>
        <translation>升级文件夹中没有文件 %1。</translation>
    </message>
    <message>
        <source>The path %1 does not lie beneath the update folder %2.</source>
        <translation>路径 %1 不在升级文件夹 %2 之下。</translation>
    </message>
    <message>
        <source>it is a link; the update folder&apos;s files are read only where they stand.</source>
        <translation>它是一个链接；升级文件夹中的文件只在其所在位置读取。</translation>
    </message>
    <message>
        <source>it is not a regular file.</source>
        <translation>它不是普通文件。</translation>
    </message>
    <message>
        <source>The update folder&apos;s %1 holds more than the %2 bytes allowed; nothing of it was read.</source>
        <translation>升级文件夹中的 %1 超过允许的 %2 字节；未读取其任何内容。</translation>
    </message>
    <message>
        <source>Cannot read %1 from the update folder: %2</source>
        <translation>无法从升级文件夹读取 %1：%2</translation>
    </message>
    <message>
        <source>The update folder has no folder %1.</source>
        <translation>升级文件夹中没有文件夹 %1。</translation>
    </message>
</context>
<context>
    <name>ftp</name>
    <message>
        <source>An FTP command argument holds a line break; nothing was sent.</source>
        <translation>FTP 命令参数中含有换行符，没有发送任何内容。</translation>
    </message>
    <message>
        <source>The local file %1 exists already.</source>
        <translation>本地文件 %1 已存在。</translation>
    </message>
    <message>
        <source>The local file %1 is read-only.</source>
        <translation>本地文件 %1 是只读的。请取消只读属性后重试。</translation>
    </message>
    <message>
        <source>The FTP client needs a QCoreApplication to wait for the server.</source>
        <translation>FTP 客户端需要 QCoreApplication 才能等待服务器（程序内部错误）。请联系技术支持。</translation>
    </message>
    <message>
        <source>The FTP operation was aborted.</source>
        <translation>FTP 操作已中止。</translation>
    </message>
    <message>
        <source>The FTP server sent a reply line longer than %1 bytes; the connection was closed.</source>
        <translation>FTP 服务器发送的应答行超过 %1 字节，连接已关闭。请检查升级服务器的地址是否正确。</translation>
    </message>
    <message>
        <source>The FTP server sent more than %1 replies that nothing asked for; the connection was closed.</source>
        <translation>FTP 服务器发送了 %1 条以上无人请求的应答，连接已关闭。请检查升级服务器的地址是否正确。</translation>
    </message>
    <message>
        <source>The FTP client is not connected.</source>
        <translation>FTP 客户端没有连接。请重新检测。</translation>
    </message>
    <message>
        <source>The connection to the FTP server was lost: %1</source>
        <translation>与 FTP 服务器的连接已断开：%1。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The FTP server did not complete its reply within %1 seconds.</source>
        <translation>FTP 服务器在 %1 秒内没有完成应答。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The FTP server did not answer for %1 seconds.</source>
        <translation>FTP 服务器 %1 秒没有应答。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The FTP client is connected already; the connection was closed.</source>
        <translation>FTP 客户端已经连接；该连接已关闭。请重新检测。</translation>
    </message>
    <message>
        <source>The FTP server %1 did not answer for %2 seconds.</source>
        <translation>FTP 服务器 %1 在 %2 秒内没有应答。请检查网络连接和升级服务器地址，然后重新检测。</translation>
    </message>
    <message>
        <source>Cannot connect to the FTP server %1 port %2: %3</source>
        <translation>无法连接 FTP 服务器 %1 的 %2 端口：%3。请检查网络连接、升级服务器地址和防火墙，然后重新检测。</translation>
    </message>
    <message>
        <source>The FTP server refused %1, so its data connections would not be protected by TLS: %2</source>
        <translation>FTP 服务器拒绝了 %1，数据连接将得不到 TLS 保护：%2。请联系服务器管理员，或检查 autoupdate.ini 中的 ftp_tls 设置。</translation>
    </message>
    <message>
        <source>The FTP server does not offer TLS (AUTH TLS was answered: %1); nothing was sent in clear.</source>
        <translation>FTP 服务器不支持 TLS（AUTH TLS 的应答：%1）；没有以明文发送任何内容。请联系服务器管理员，或检查 autoupdate.ini 中的 ftp_tls 设置。</translation>
    </message>
    <message>
        <source>The FTP server sent clear text after accepting AUTH TLS; the connection was closed.</source>
        <translation>FTP 服务器在接受 AUTH TLS 之后发送了明文，连接已关闭。网络中可能有人篡改数据；请联系服务器管理员。</translation>
    </message>
    <message>
        <source>its certificate was refused: %1</source>
        <translation>其证书被拒绝：%1</translation>
    </message>
    <message>
        <source>no answer for %1 seconds</source>
        <translation>%1 秒内没有应答</translation>
    </message>
    <message>
        <source>The TLS handshake with the FTP server %1 failed: %2</source>
        <translation>与 FTP 服务器 %1 的 TLS 握手失败：%2。请检查 autoupdate.ini 中的 ftp_tls_ca 或 ftp_tls_fingerprint 设置，以及本机的日期和时间。</translation>
    </message>
    <message>
        <source>The FTP server sent a listing larger than 64 MiB.</source>
        <translation>FTP 服务器发送的目录列表超过 64 MiB。请通知服务器管理员。</translation>
    </message>
    <message>
        <source>Cannot create the local file %1: %2</source>
        <translation>无法创建本地文件 %1：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>The FTP server sent more than the %1 bytes allowed for %2; the transfer was stopped and nothing was kept.</source>
        <translation>FTP 服务器为 %2 发送的数据超过了允许的 %1 字节；传输已停止，没有保留任何内容。请通知发布方。</translation>
    </message>
    <message>
        <source>Cannot write the local file %1: %2</source>
        <translation>无法写入本地文件 %1：%2。请检查磁盘空间。</translation>
    </message>
    <message>
        <source>Cannot open the FTP data connection to port %1: %2</source>
        <translation>无法打开到 %1 端口的 FTP 数据连接：%2。请检查防火墙，或修改 autoupdate.ini 中的 ftp_passive 设置。</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>没有应答</translation>
    </message>
    <message>
        <source>Cannot listen for the FTP data connection: %1</source>
        <translation>无法监听 FTP 数据连接：%1。请检查防火墙，或把 autoupdate.ini 中的 ftp_passive 设为 1。</translation>
    </message>
    <message>
        <source>The TLS handshake of the FTP data connection failed: %1</source>
        <translation>FTP 数据连接的 TLS 握手失败：%1。请联系服务器管理员。</translation>
    </message>
    <message>
        <source>The FTP data connection was not protected by TLS: %1</source>
        <translation>FTP 数据连接没有受到 TLS 保护：%1。请联系服务器管理员。</translation>
    </message>
    <message>
        <source>The FTP data connection failed: %1</source>
        <translation>FTP 数据连接失败：%1。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The FTP data connection stalled after the server reported the transfer done.</source>
        <translation>服务器报告传输完成后，FTP 数据连接停滞。请重新检测。</translation>
    </message>
    <message>
        <source>The FTP client is busy with another call.</source>
        <translation>FTP 客户端正忙于另一项操作。请稍后重试。</translation>
    </message>
    <message>
        <source>The FTP client is aborting already.</source>
        <translation>FTP 客户端正在中止操作。请稍后重试。</translation>
    </message>
    <message>
        <source>Cannot cut the local file %1: %2</source>
        <translation>无法截短本地文件 %1：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>Cannot continue the local file %1: %2</source>
        <translation>无法接着写本地文件 %1：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>The FTP server did not complete what was asked of it by the deadline; the connection was closed.</source>
        <translation>FTP 服务器没有在时限内完成请求，连接已关闭。请检查网络和服务器后重新检测；必要时可调大 ftp_timeout。</translation>
    </message>
    <message>
        <source>The FTP session was given up: nothing waits for it any more.</source>
        <translation>已放弃这个 FTP 会话：已经没有需要它传送的文件。</translation>
    </message>
    <message>
        <source>The FTP server sent %1 bytes in %2 seconds, fewer than %3 a second; the transfer was given up.</source>
        <translation>FTP 服务器在 %2 秒内只发送了 %1 字节，每秒不到 %3 字节，已放弃这次传送。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The FTP server showed no certificate, but one is pinned.</source>
        <translation>FTP 服务器没有出示证书，但已固定了一个证书。</translation>
    </message>
    <message>
        <source>The FTP server&apos;s certificate has the SHA-256 fingerprint %1, not the pinned %2. If the server&apos;s certificate was renewed on purpose, pin its new fingerprint.</source>
        <translation>FTP 服务器证书的 SHA-256 指纹是 %1，不是固定的 %2。如果服务器的证书是有意更换的，请固定它的新指纹。</translation>
    </message>
</context>
<context>
    <name>https</name>
    <message>
        <source>The web client needs a QCoreApplication to wait for the server.</source>
        <translation>网页客户端需要 QCoreApplication 才能等待服务器。</translation>
    </message>
    <message>
        <source>The web server %1 did not send %2 by the deadline; the request was given up.</source>
        <translation>网页服务器 %1 未在期限内发送 %2；已放弃该请求。</translation>
    </message>
    <message>
        <source>The web server %1 sent nothing of %2 for %3 seconds; the request was given up.</source>
        <translation>网页服务器 %1 已 %3 秒未发送 %2 的任何数据；已放弃该请求。</translation>
    </message>
    <message>
        <source>The web server %1 sent %2 at fewer than %3 bytes a second for %4 seconds; the request was given up.</source>
        <translation>网页服务器 %1 发送 %2 的速度在 %4 秒内低于每秒 %3 字节；已放弃该请求。</translation>
    </message>
    <message>
        <source>The web server %1 redirected %2 to %3, which is not https; nothing was fetched from there. Ask the server&apos;s administrator to redirect only to https, or name the https address in ftp_mirrors.</source>
        <translation>网页服务器 %1 将 %2 重定向到 %3，该地址不是 https；未从那里下载任何内容。请让服务器管理员只重定向到 https 地址，或在 ftp_mirrors 中填写 https 地址。</translation>
    </message>
    <message>
        <source>The TLS handshake with the web server %1 failed: its certificate was refused: %2</source>
        <translation>与网页服务器 %1 的 TLS 握手失败：其证书被拒绝：%2</translation>
    </message>
    <message>
        <source>The web server %1 redirected %2 more than %3 times.</source>
        <translation>网页服务器 %1 对 %2 的重定向超过 %3 次。</translation>
    </message>
    <message>
        <source>The web server %1 could not be read for %2: %3</source>
        <translation>无法从网页服务器 %1 读取 %2：%3</translation>
    </message>
    <message>
        <source>The web server %1 does not serve %2 (HTTP %3 %4).</source>
        <translation>网页服务器 %1 没有提供 %2（HTTP %3 %4）。</translation>
    </message>
    <message>
        <source>The web server %1 answered HTTP %3 for %2.</source>
        <translation>网页服务器 %1 对 %2 回应了 HTTP %3。</translation>
    </message>
    <message>
        <source>The web server announced more than the %1 bytes allowed for %2; nothing was fetched.</source>
        <translation>网页服务器声明的 %2 大小超过允许的 %1 字节；未下载任何内容。</translation>
    </message>
    <message>
        <source>The web server sent more than the %1 bytes allowed for %2; the transfer was stopped and nothing was kept.</source>
        <translation>网页服务器发送的 %2 超过允许的 %1 字节；传输已停止，未保留任何内容。</translation>
    </message>
    <message>
        <source>The web server %1 broke off %2 after %3 of %4 bytes.</source>
        <translation>网页服务器 %1 在发送 %2 的 %3/%4 字节后中断。</translation>
    </message>
    <message>
        <source>The web server&apos;s certificate has the SHA-256 fingerprint %1, not the pinned %2. If the server&apos;s certificate was renewed on purpose, pin its new fingerprint.</source>
        <translation>网站服务器证书的 SHA-256 指纹是 %1，不是固定的 %2。如果服务器的证书是有意更换的，请固定它的新指纹。</translation>
    </message>
</context>
<context>
    <name>identity</name>
    <message>
        <source>autoupdate runs as root over the installation %1, which belongs to root, but other users can change these parts of it:
</source>
        <translation>autoupdate 以 root 身份运行，安装目录 %1 属于 root，但其他用户可以修改其中的以下部分：
</translation>
    </message>
    <message>
        <source>autoupdate runs as root and cannot settle its identity over %1: %2</source>
        <translation>autoupdate 以 root 身份运行，但无法确定在 %1 上应使用的身份：%2</translation>
    </message>
    <message>
        <source>Cannot take on the identity of user %1 (%2): %3</source>
        <translation>无法切换到用户 %1 的身份（%2）：%3</translation>
    </message>
    <message>
        <source>owned by user %1</source>
        <translation>属于用户 %1</translation>
    </message>
    <message>
        <source>writable by every user</source>
        <translation>所有用户都可写入</translation>
    </message>
    <message>
        <source>writable by group %1</source>
        <translation>用户组 %1 可写入</translation>
    </message>
    <message>
        <source>cannot be read: %1</source>
        <translation>无法读取：%1</translation>
    </message>
    <message>
        <source>autoupdate runs as root over the installation %1, which belongs to root, but other users can change these folders above it, and so move it away and put their own in its place:
</source>
        <translation>autoupdate 以 root 身份运行，安装目录 %1 属于 root，但其他用户可以修改它上层的以下文件夹，从而把它移走、换成自己的文件夹：
</translation>
    </message>
    <message>
        <source> A folder above it must be root&apos;s and written by root alone (chown root:root &lt;folder&gt; &amp;&amp; chmod go-w &lt;folder&gt;), or root&apos;s with the sticky bit, as /tmp is (chmod +t &lt;folder&gt;).</source>
        <translation>上层文件夹必须属于 root 且只有 root 可以写入（chown root:root &lt;文件夹&gt; &amp;&amp; chmod go-w &lt;文件夹&gt;），或者属于 root 并设置粘滞位，就像 /tmp 那样（chmod +t &lt;文件夹&gt;）。</translation>
    </message>
    <message>
        <source>cannot be resolved: %1</source>
        <translation>无法解析路径：%1</translation>
    </message>
    <message>
        <source>To update an installation that the product&apos;s user owns, run the job as that user, never as root: runuser -u &lt;user&gt; -- autoupdate --dir %1 --update, or User=&lt;user&gt; in its systemd unit.</source>
        <translation>安装目录属于本产品的用户时，请以该用户的身份运行升级任务，不要用 root：runuser -u &lt;用户&gt; -- autoupdate --dir %1 --update，或在 systemd 单元中写 User=&lt;用户&gt;。</translation>
    </message>
    <message>
        <source>autoupdate runs as root, but other users can change the program %1 or a folder on its way, and so have root run a program of theirs (or the files Qt reads beside it):
</source>
        <translation>autoupdate 以 root 身份运行，但其他用户可以修改程序 %1 或其路径上的目录，从而让 root 运行他们自己的程序（或 Qt 在程序旁读取的文件）：
</translation>
    </message>
    <message>
        <source>Nothing was done. Install the program where only root can change it (the autoupdate package puts it in /usr/bin) and name the installation with --dir; a folder above the program&apos;s own must be root&apos;s and written by root alone, or root&apos;s with the sticky bit, as /tmp is (chmod +t &lt;folder&gt;). </source>
        <translation>没有做任何操作。请把程序安装在只有 root 能修改的位置（autoupdate 软件包把它装在 /usr/bin），并用 --dir 指定安装目录；程序所在目录之上的每个目录都必须属于 root 且只有 root 能写，或者像 /tmp 一样属于 root 并带粘滞位（chmod +t &lt;目录&gt;）。</translation>
    </message>
    <message>
        <source>Any of them could turn a run by root against this machine, so nothing was done. Either give the whole installation to root and let nobody else write it (chown -R root:root %1 &amp;&amp; chmod -R go-w %1, and setfacl -R -b %1 for ACLs), or give it to the product&apos;s user. </source>
        <translation>其中任何一处都可能被人利用，借 root 权限危害本机，因此没有做任何操作。请二选一：把整个安装目录交给 root 并禁止他人写入（chown -R root:root %1 &amp;&amp; chmod -R go-w %1，有 ACL 时再执行 setfacl -R -b %1）；或者把它交给本产品的用户。</translation>
    </message>
    <message>
        <source>Sys_name=%1 in %2 names the updater or one of its own files (its settings, log, lock, state or staging folder), which must never be started as the product; nothing was done. Set Sys_name to the file name of the product&apos;s main program.</source>
        <translation>%2 中的 Sys_name=%1 指向升级程序本身或它自己的文件（设置、日志、锁、状态或暂存目录），这些绝不能作为产品启动；没有做任何操作。请把 Sys_name 设为产品主程序的文件名。</translation>
    </message>
    <message>
        <source>its ACL cannot be read: %1</source>
        <translation>无法读取其 ACL：%1</translation>
    </message>
    <message>
        <source>user %1</source>
        <translation>用户 %1</translation>
    </message>
    <message>
        <source>group %1</source>
        <translation>用户组 %1</translation>
    </message>
    <message>
        <source>every user</source>
        <translation>所有用户</translation>
    </message>
    <message>
        <source>its default ACL lets %1 write what is made in it</source>
        <translation>其默认 ACL 允许%1写入在其中新建的内容</translation>
    </message>
    <message>
        <source>writable by %1 through its ACL</source>
        <translation>通过 ACL 可被%1写入</translation>
    </message>
</context>
<context>
    <name>install</name>
    <message>
        <source>Cannot install %1: %2</source>
        <translation>无法安装 %1：%2</translation>
    </message>
    <message>
        <source>a folder stands where the file would go</source>
        <translation>目标位置已有一个同名文件夹。请删除或改名后重新检测。</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>该文件是只读的。请取消只读属性后重新检测。</translation>
    </message>
    <message>
        <source>the staged entry is not a regular file</source>
        <translation>暂存的条目不是普通文件。</translation>
    </message>
    <message>
        <source>its folder is missing</source>
        <translation>它所在的文件夹不存在。</translation>
    </message>
    <message>
        <source>the install journal %1 cannot be written: %2</source>
        <translation>无法写入安装日志 %1：%2</translation>
    </message>
    <message>
        <source>Cannot start the install in %1: %2</source>
        <translation>无法在 %1 中开始安装：%2。请检查磁盘空间和写入权限。</translation>
    </message>
    <message>
        <source>a symbolic link stands where the folder would go; links are never followed</source>
        <translation>目标文件夹的位置是一个符号链接；程序从不跟随链接。请删除该链接后重新检测。</translation>
    </message>
    <message>
        <source>a file stands where the folder would go</source>
        <translation>目标文件夹的位置已有一个同名文件。请删除或改名后重新检测。</translation>
    </message>
    <message>
        <source>Cannot keep %1: %2</source>
        <translation>无法保留 %1：%2</translation>
    </message>
    <message>
        <source>Cannot keep %1: it is not a file below the installation %2</source>
        <translation>无法保留 %1：它不是安装目录 %2 下的文件。</translation>
    </message>
    <message>
        <source>not a regular file; links are never followed</source>
        <translation>不是普通文件；程序从不跟随链接。</translation>
    </message>
    <message>
        <source>Cannot commit the install: %1: %2</source>
        <translation>无法完成安装：%1：%2。请检查磁盘空间后重新检测。</translation>
    </message>
    <message>
        <source>not a path below the installation %1</source>
        <translation>不是安装目录 %1 下的路径。</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message>
        <source>a symbolic link stands where a folder was expected; links are never followed</source>
        <translation>此处应为文件夹，却是一个符号链接；程序从不跟随链接。请删除该链接后重试。</translation>
    </message>
    <message>
        <source>not a folder</source>
        <translation>不是文件夹。</translation>
    </message>
    <message>
        <source>Cannot make %1 a program: it is not a regular file</source>
        <translation>无法把 %1 设为可执行程序：它不是普通文件。请删除挡在该处的内容后重新升级。</translation>
    </message>
    <message>
        <source>Cannot make %1 a program: %2</source>
        <translation>无法把 %1 设为可执行程序：%2。请检查安装目录的写入权限后重新升级。</translation>
    </message>
    <message>
        <source>the file is immutable or append-only (chattr +i or +a); remove the attribute with chattr -i -a</source>
        <translation>该文件被设为不可更改或只可追加（chattr +i 或 +a）；请用 chattr -i -a 去掉该属性</translation>
    </message>
    <message>
        <source>the folder is immutable or append-only (chattr +i or +a); remove the attribute with chattr -i -a</source>
        <translation>该文件夹被设为不可更改或只可追加（chattr +i 或 +a）；请用 chattr -i -a 去掉该属性</translation>
    </message>
    <message>
        <source>only %1 bytes are free on its disk, and the install needs about %2 to complete; free space, then update again</source>
        <translation>所在磁盘只剩 %1 字节可用，而完成安装约需 %2 字节；请释放空间后重新升级</translation>
    </message>
</context>
<context>
    <name>integer</name>
    <message>
        <source>&apos;%1&apos; is not a valid integer value</source>
        <translation>“%1”不是有效的整数。</translation>
    </message>
</context>
<context>
    <name>lock</name>
    <message>
        <source> (process %1 on %2)</source>
        <translation>（%2 上的进程 %1）</translation>
    </message>
    <message>
        <source>Another updater%1 is already updating %2. Wait until it has finished, then start the updater again.</source>
        <translation>另一个升级程序%1正在升级 %2。请等它完成后再启动升级程序。</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1: permission denied. Start the updater as a user who may write to the installation folder.</source>
        <translation>无法创建锁文件 %1：没有权限。请以可以写入安装目录的用户身份启动升级程序。</translation>
    </message>
    <message>
        <source>Cannot create the lock file %1. Check that the installation folder is writable and the disk is not full, then start the updater again.</source>
        <translation>无法创建锁文件 %1。请检查安装目录是否可写、磁盘是否已满，然后重新启动升级程序。</translation>
    </message>
</context>
<context>
    <name>migrate</name>
    <message>
        <source>The earlier update script %1 did not complete; later scripts are not run.</source>
        <translation>之前的升级脚本 %1 没有执行成功，因此后面的脚本也不执行。</translation>
    </message>
    <message>
        <source>Waited longer than %1 seconds for the migration lock of the database: another client is still running update scripts. Check for updates again when it has finished.</source>
        <translation>等待数据库升级锁超过 %1 秒：另一台电脑仍在执行升级脚本。请等它完成后重新检测。</translation>
    </message>
    <message>
        <source>The database could not take the migration lock: %1</source>
        <translation>数据库无法获取升级锁：%1</translation>
    </message>
    <message>
        <source>This client no longer holds the migration lock of the database, so the update script was not run.</source>
        <translation>本机已不再持有数据库的升级锁，因此没有执行升级脚本。请重新检测。</translation>
    </message>
    <message>
        <source>The database session that held the migration lock was lost (%1), so the update script was not run.</source>
        <translation>持有升级锁的数据库会话已断开（%1），因此没有执行升级脚本。请检查网络后重新检测。</translation>
    </message>
    <message>
        <source>The database could not be reached at the check, so the update script cannot run. Make sure the database server is running and check for updates again.</source>
        <translation>检测时无法连接数据库，因此升级脚本无法执行。请确认数据库服务器正在运行，然后重新检测。</translation>
    </message>
    <message>
        <source>The record of the update scripts in the database cannot be read or written: %1</source>
        <translation>无法读写数据库中的升级脚本记录：%1</translation>
    </message>
    <message>
        <source>The database session was lost while the update script %1 ran, at its statement %2 (%3). The next update reads from the script&apos;s record whether any of it committed: if nothing did, it runs again; otherwise it is held for support.</source>
        <translation>升级脚本 %1 执行到第 %2 条语句时数据库会话断开（%3）。下次升级会根据该脚本的记录判断是否已有部分内容提交：若没有，就重新执行；否则将其挂起，等待技术支持处理。</translation>
    </message>
    <message>
        <source>The update script %1 failed at its statement %2: %3. Nothing of it was kept; it runs again at the next update.</source>
        <translation>升级脚本 %1 在第 %2 条语句失败：%3。该脚本的所有改动都已撤销；下次升级时会重新执行。</translation>
    </message>
    <message>
        <source>The update script %1 of this release is not the one this database ran on %2 (SHA-256 %3 then, %4 now): the publisher changed a script after sites ran it. Nothing was installed; tell the publisher, who must restore the script and put the change into a new one.</source>
        <translation>该版本的升级脚本 %1 与本数据库于 %2 执行过的不是同一个（当时 SHA-256 为 %3，现在为 %4）：发布方在站点执行后又修改了脚本。没有安装任何内容；请告知发布方，发布方须恢复原脚本，并把改动放进新的脚本。</translation>
    </message>
    <message>
        <source>The update script %1 is recorded as run to its end on %2 from %3, yet the database&apos;s data version in version_log is below it: it is not run a second time. Support: check version_log, then run &quot;autoupdate --resolve-script %1 done&quot; when it ran, or &quot;autoupdate --resolve-script %1 retry&quot; to run it again.</source>
        <translation>升级脚本 %1 的记录显示它已于 %2 从 %3 执行完毕，但数据库 version_log 中的数据版本低于它：不会再执行第二次。技术支持：请检查 version_log，若它确已执行，运行 &quot;autoupdate --resolve-script %1 done&quot;；若要重新执行，运行 &quot;autoupdate --resolve-script %1 retry&quot;。</translation>
    </message>
    <message>
        <source>The row of the update script %1 was not ticked, and the release is not installed without it. Tick it and download again.</source>
        <translation>升级脚本 %1 的行没有勾选，没有它该版本不会安装。请勾选后重新下载。</translation>
    </message>
    <message>
        <source>The update script %1 stopped at its statement %2 (%3) after part of it had committed: %4. It is not run again by itself, and the release waits for it. Support: finish by hand what the script did not do, then run &quot;autoupdate --resolve-script %1 done&quot;; or undo what it did, then run &quot;autoupdate --resolve-script %1 retry&quot;.</source>
        <translation>升级脚本 %1 停在第 %2 条语句（%3），此前已有部分内容提交：%4。它不会自动再次执行，该版本将等待它处理完毕。技术支持：请手工完成脚本未完成的部分，然后运行 &quot;autoupdate --resolve-script %1 done&quot;；或撤销它已做的改动，然后运行 &quot;autoupdate --resolve-script %1 retry&quot;。</translation>
    </message>
</context>
<context>
    <name>progress</name>
    <message>
        <source>Property value out of range: the server reported no size</source>
        <translation>属性值超出范围：服务器没有报告文件大小。请重新检测。</translation>
    </message>
    <message>
        <source>%1 left</source>
        <translation>剩余 %1</translation>
    </message>
</context>
<context>
    <name>repair</name>
    <message>
        <source>This installation keeps no installed release to repair from; use --update, which keeps the release it installs.</source>
        <translation>本安装没有保存已安装的版本，无法修复；请使用 --update，它会保存所安装的版本。</translation>
    </message>
    <message>
        <source>The kept installed release does not verify: %1</source>
        <translation>保存的已安装版本未通过验证：%1</translation>
    </message>
    <message>
        <source>The server offers another release than the installed one (software version %1); --repair only restores the installed release. Use --update to install the offered one.</source>
        <translation>服务器提供的版本（软件版本 %1）不是已安装的版本；--repair 只能恢复已安装的版本。请使用 --update 安装服务器提供的版本。</translation>
    </message>
    <message>
        <source>No verified release to repair from; the check did not pass.</source>
        <translation>没有通过验证的版本可用于修复：检测未通过。请先解决检测的问题。</translation>
    </message>
    <message>
        <source>A file could not be had; nothing was repaired.</source>
        <translation>有文件无法下载，没有修复任何文件。请稍后再试。</translation>
    </message>
    <message>
        <source>The repaired files could not be installed; the installation is as it was.</source>
        <translation>修复的文件无法安装，安装目录保持原样。请关闭正在使用这些文件的程序后再试。</translation>
    </message>
    <message>
        <source>No verified release to adopt; the check did not pass.</source>
        <translation>没有已通过校验的版本可以采用；检测没有通过。</translation>
    </message>
</context>
<context>
    <name>settings</name>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message>
        <source>it is a folder</source>
        <translation>它是一个文件夹。</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>该文件是只读的。请取消只读属性。</translation>
    </message>
    <message>
        <source>The setting ftp_tls must be off, explicit or required.</source>
        <translation>设置 ftp_tls（autoupdate.ini）必须是 off、explicit 或 required。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting scramble_key must be 16 hexadecimal digits.</source>
        <translation>设置 scramble_key（autoupdate.ini）必须是 16 位十六进制数字。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting ftp_port must be a port number from 1 to 65535.</source>
        <translation>设置 ftp_port（autoupdate.ini）必须是 1 到 65535 之间的端口号。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting ftp_passive must be 0 (active) or 1 (passive).</source>
        <translation>设置 ftp_passive（autoupdate.ini）必须是 0（主动模式）或 1（被动模式）。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting db_timeout must be a number of seconds, 0 for none.</source>
        <translation>设置 db_timeout（autoupdate.ini）必须是秒数，0 表示不限时。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting db_lock_wait must be a number of seconds.</source>
        <translation>设置 db_lock_wait（autoupdate.ini）必须是秒数。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting recheck_wait must be a number of seconds from 0 to 600.</source>
        <translation>设置 recheck_wait（autoupdate.ini）必须是 0 到 600 之间的秒数。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting %1 must be 0 or 1.</source>
        <translation>设置 %1（autoupdate.ini）必须是 0 或 1。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting language must be auto, zh_CN or en.</source>
        <translation>设置 language（autoupdate.ini）必须是 auto、zh_CN 或 en。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting max_rate must be a whole number of bytes per second, or of KiB, MiB or GiB with k, M or G after it (&quot;500k&quot;); 0 for no cap.</source>
        <translation>设置 max_rate（autoupdate.ini）必须是每秒字节数的整数，或在数字后加 k、M、G 表示 KiB、MiB、GiB（如“500k”）；0 表示不限速。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting %1 is set, but mirror %2 of ftp_mirrors names no user of its own and logs in with ftp_user and ftp_password; write it as user@host.</source>
        <translation>设置了 %1，但 ftp_mirrors 中的第 %2 个镜像服务器没有写自己的用户，会用 ftp_user 和 ftp_password 登录；请把该镜像写成 用户@主机 的形式，或删除 %1。</translation>
    </message>
    <message>
        <source>The setting ftp_sessions must be a number of connections from 1 to %1.</source>
        <translation>设置 ftp_sessions（autoupdate.ini）必须是 1 到 %1 之间的连接数。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting ftp_mirrors has an entry that cannot be used, &quot;%1&quot;: %2</source>
        <translation>设置 ftp_mirrors（autoupdate.ini）中有一项无法使用：“%1”：%2 请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>an IPv6 address in [ ] lacks its ].</source>
        <translation>写在 [ ] 中的 IPv6 地址缺少右括号 ]。</translation>
    </message>
    <message>
        <source>after the ] of an IPv6 address only :port may follow.</source>
        <translation>IPv6 地址的 ] 之后只能跟 :端口。</translation>
    </message>
    <message>
        <source>the IPv6 address is not one.</source>
        <translation>这不是有效的 IPv6 地址。</translation>
    </message>
    <message>
        <source>the host must be a name or an address (IPv6 in [ ]).</source>
        <translation>主机必须是主机名或 IP 地址（IPv6 地址写在 [ ] 中）。</translation>
    </message>
    <message>
        <source>the port must be a number from 1 to 65535.</source>
        <translation>端口必须是 1 到 65535 之间的数字。</translation>
    </message>
    <message>
        <source>a password is never written into ftp_mirrors; put it, scrambled, into ftp_mirror_password_&lt;n&gt; (n counts the mirrors from 1).</source>
        <translation>密码不能写在 ftp_mirrors 中；请用 autoupdate-tool scramble 加密后写入 ftp_mirror_password_&lt;n&gt;（n 为镜像的序号，从 1 开始）。</translation>
    </message>
    <message>
        <source>the user before @ is empty.</source>
        <translation>@ 前面的用户名是空的。</translation>
    </message>
    <message>
        <source>the path holds a NUL byte.</source>
        <translation>路径中含有 NUL 字节。</translation>
    </message>
    <message>
        <source>The setting %1 must be the SHA-256 fingerprint of the server&apos;s certificate as &quot;openssl x509 -noout -fingerprint -sha256 -in cert.pem&quot; prints it: 64 hexadecimal digits, with or without colons and the &quot;sha256 Fingerprint=&quot; in front.</source>
        <translation>设置 %1（autoupdate.ini）必须是服务器证书的 SHA-256 指纹，即 &quot;openssl x509 -noout -fingerprint -sha256 -in cert.pem&quot; 输出的内容：64 位十六进制数字，可带冒号，也可带前面的 &quot;sha256 Fingerprint=&quot;。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>The setting ftp_timeout must be a number of seconds from 1 to %1.</source>
        <translation>设置 ftp_timeout（autoupdate.ini）必须是 1 到 %1 之间的秒数。请改正后重新启动升级程序。</translation>
    </message>
    <message>
        <source>the environment variable %1</source>
        <translation>环境变量 %1</translation>
    </message>
    <message>
        <source>%1 line %2</source>
        <translation>%1 第 %2 行</translation>
    </message>
    <message>
        <source>the default built into the program</source>
        <translation>程序内置的默认值</translation>
    </message>
    <message>
        <source>The setting log_level must be debug, info or warning.</source>
        <translation>设置 log_level 必须是 debug、info 或 warning。</translation>
    </message>
    <message>
        <source>The setting log must be file, journal or syslog.</source>
        <translation>设置 log 必须是 file、journal 或 syslog。</translation>
    </message>
    <message>
        <source>only ftp://, ftps://, https:// and file:// addresses name an update server.</source>
        <translation>只有 ftp://、ftps://、https:// 和 file:// 地址可以指定升级服务器。</translation>
    </message>
    <message>
        <source>a file:// address names a folder of this computer, as file:///media/usb/product/ (three slashes).</source>
        <translation>file:// 地址指定本机的文件夹，例如 file:///media/usb/product/（三个斜杠）。</translation>
    </message>
    <message>
        <source>an https:// address carries no account; a web server serves the signed release to anybody.</source>
        <translation>https:// 地址不带账号；网页服务器向任何人提供已签名的版本。</translation>
    </message>
    <message>
        <source>The update address &quot;%1&quot; of Davazire.inf cannot be used: %2</source>
        <translation>Davazire.inf 中的升级地址“%1”无法使用：%2</translation>
    </message>
</context>
<context>
    <name>state</name>
    <message>
        <source>The installation&apos;s state %1 was not written by the updater (line %2: %3). Remove it and check again; the rollout group is then drawn anew, and keys that releases announced are forgotten, so set public_key to the publisher&apos;s current key.</source>
        <translation>本安装的状态文件 %1 不是升级程序写的（第 %2 行：%3）。请删除它后重新检测；删除后会重新抽取分批发布的批次，已发布版本所通告的密钥也会被忘记，所以请把 public_key 设为发布方当前的公钥。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a key id</source>
        <translation>“%1”不是密钥编号</translation>
    </message>
    <message>
        <source>the group is not one number from 0 to 6, given once</source>
        <translation>批次不是只写一次的 0 到 6 之间的一个数字</translation>
    </message>
    <message>
        <source>a key line is not &quot;key &lt;key&gt; [announced-by &lt;key id&gt;]&quot;</source>
        <translation>密钥行不是“key &lt;公钥&gt; [announced-by &lt;密钥编号&gt;]”的格式</translation>
    </message>
    <message>
        <source>a retired line is not &quot;retired &lt;key id&gt; by &lt;key id&gt; [&lt;key&gt;]&quot;</source>
        <translation>停用行不是“retired &lt;密钥编号&gt; by &lt;密钥编号&gt; [&lt;公钥&gt;]”的格式</translation>
    </message>
    <message>
        <source>the retired key is not the key of its id</source>
        <translation>停用的公钥与它的密钥编号不符</translation>
    </message>
    <message>
        <source>not a word and its values, one blank apart</source>
        <translation>不是一个词和它的值、彼此用一个空格隔开的格式</translation>
    </message>
    <message>
        <source>a symbolic link stands where the installation&apos;s state belongs; links are never followed</source>
        <translation>本安装的状态文件位置上是一个符号链接；链接一律不会被跟随</translation>
    </message>
    <message>
        <source>it is not a plain file of at most %1 bytes</source>
        <translation>它不是不超过 %1 字节的普通文件</translation>
    </message>
    <message>
        <source>autoupdate runs as root, and another user could have changed the installation&apos;s state %1 (%2). Nothing was changed; make it root&apos;s alone (chown root:root, chmod go-w, setfacl -b) or remove it.</source>
        <translation>autoupdate 以 root 身份运行，而其他用户可能改动过本安装的状态文件 %1（%2）。没有做任何更改；请让它只归 root 所有（chown root:root、chmod go-w、setfacl -b），或者删除它。</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>不能写入 %1：%2</translation>
    </message>
</context>
<context>
    <name>system</name>
    <message>
        <source>No space left on device</source>
        <translation>磁盘空间不足</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>超出磁盘配额</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>没有权限</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>不允许的操作</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>文件系统是只读的</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>文件或文件夹不存在</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>文件已存在</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>输入/输出错误（磁盘可能有故障）</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>不是文件夹</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>是一个文件夹</translation>
    </message>
    <message>
        <source>Text file busy</source>
        <translation>文件正在使用中（程序正在运行）</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>设备或资源正忙</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>打开的文件过多</translation>
    </message>
    <message>
        <source>Directory not empty</source>
        <translation>文件夹不是空的</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>文件名太长</translation>
    </message>
</context>
<context>
    <name>verify</name>
    <message>
        <source>Line %1 of the digest list is not a sha256sum line</source>
        <translation>摘要列表第 %1 行不是 sha256sum 格式。升级包已损坏；请通知发布方。</translation>
    </message>
    <message>
        <source>Line %1 of the digest list gives a second, different digest for a listed file</source>
        <translation>摘要列表第 %1 行为已列出的文件给出了第二个不同的摘要。升级包已损坏；请通知发布方。</translation>
    </message>
    <message>
        <source>An empty path cannot be listed in a digest list</source>
        <translation>摘要列表中不能有空路径。</translation>
    </message>
    <message>
        <source>BLAKE2b-512 is not available</source>
        <translation>系统的 OpenSSL 不提供 BLAKE2b-512。请联系技术支持。</translation>
    </message>
    <message>
        <source>Cannot compute a BLAKE2b-512 hash</source>
        <translation>无法计算 BLAKE2b-512 哈希。</translation>
    </message>
    <message>
        <source>The public key is not an Ed25519 key</source>
        <translation>公钥不是 Ed25519 密钥。请检查 autoupdate.ini 中的 public_key 设置。</translation>
    </message>
    <message>
        <source>Cannot start an Ed25519 verification</source>
        <translation>无法开始 Ed25519 签名校验。</translation>
    </message>
    <message>
        <source>The %1 is not valid base64</source>
        <translation>%1不是有效的 base64 编码。</translation>
    </message>
    <message>
        <source>The %1 has %2 bytes instead of %3</source>
        <translation>%1有 %2 字节，而不是 %3 字节。</translation>
    </message>
    <message>
        <source>The public key is empty</source>
        <translation>公钥为空。请检查 autoupdate.ini 中的 public_key 设置。</translation>
    </message>
    <message>
        <source>The public key is neither a key line nor a minisign public key file</source>
        <translation>公钥既不是密钥行，也不是 minisign 公钥文件。请检查 autoupdate.ini 中的 public_key 设置。</translation>
    </message>
    <message>
        <source>public key</source>
        <translation>公钥</translation>
    </message>
    <message>
        <source>The public key is not an Ed25519 minisign key</source>
        <translation>公钥不是 Ed25519 minisign 密钥。请检查 autoupdate.ini 中的 public_key 设置。</translation>
    </message>
    <message>
        <source>The signature is not a minisign signature file</source>
        <translation>签名不是 minisign 签名文件。服务器上的升级包已损坏；请通知发布方。</translation>
    </message>
    <message>
        <source>signature</source>
        <translation>签名</translation>
    </message>
    <message>
        <source>The signature uses an unsupported algorithm &quot;%1&quot;</source>
        <translation>签名使用了不支持的算法“%1”。请通知发布方。</translation>
    </message>
    <message>
        <source>global signature</source>
        <translation>全局签名</translation>
    </message>
    <message>
        <source>The signature was made with key %1, not with the trusted key %2</source>
        <translation>签名所用的密钥是 %1，而不是受信任的密钥 %2：可能是发布方更换了密钥，也可能服务器上的升级包不是发布方发布的。没有做任何更改；请联系发布方。</translation>
    </message>
    <message>
        <source>The signature does not match the signed file</source>
        <translation>签名与所签名的文件不符：服务器上的升级包被改动过。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>The trusted comment of the signature has been altered</source>
        <translation>签名中的受信任注释被改动过。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>No public key is configured to check the release signature</source>
        <translation>没有配置用于校验升级包签名的公钥。请在 autoupdate.ini 中设置 public_key。</translation>
    </message>
    <message>
        <source>The digest list SHA256SUMS is not signed</source>
        <translation>摘要列表 SHA256SUMS 没有签名。请让发布方用 autoupdate-publish 发布升级包。</translation>
    </message>
    <message>
        <source>The digest list SHA256SUMS has %1 bytes, more than the %2 it may have</source>
        <translation>摘要列表 SHA256SUMS 有 %1 字节，超过了允许的 %2 字节。请通知发布方。</translation>
    </message>
    <message>
        <source>The signature SHA256SUMS.minisig has %1 bytes, more than the %2 it may have</source>
        <translation>签名文件 SHA256SUMS.minisig 有 %1 字节，超过了允许的 %2 字节。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE has %1 bytes, more than the %2 it may have</source>
        <translation>升级索引 RELEASE 有 %1 字节，超过了允许的 %2 字节。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE gives no size for %1, which SHA256SUMS lists</source>
        <translation>升级索引 RELEASE 没有给出 %1 的大小，而 SHA256SUMS 列出了它。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE gives a size for %1, which SHA256SUMS does not list</source>
        <translation>升级索引 RELEASE 给出了 %1 的大小，而 SHA256SUMS 没有列出它。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE gives itself another size than it has</source>
        <translation>升级索引 RELEASE 给出的自身大小与实际不符。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE names a patch for %1 that SHA256SUMS does not list</source>
        <translation>升级索引 RELEASE 列出了 %1 的补丁，而 SHA256SUMS 没有列出它。请通知发布方。</translation>
    </message>
    <message>
        <source>%1 is not in the signed digest list</source>
        <translation>%1 不在签名摘要列表中。请通知发布方。</translation>
    </message>
    <message>
        <source>%1 does not match its digest in the signed digest list</source>
        <translation>%1 与签名摘要列表中的摘要不符：它不是发布方签名的文件。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>%1 has %2 bytes, but its signed size is %3</source>
        <translation>%1 有 %2 字节，但签名时的大小是 %3 字节：它不是发布方签名的文件。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>Line %1 of the release index RELEASE %2</source>
        <translation>升级索引 RELEASE 第 %1 行%2。请通知发布方。</translation>
    </message>
    <message>
        <source>The release index RELEASE has %1 bytes, more than the %2 a release index may have</source>
        <translation>升级索引 RELEASE 有 %1 字节，超过了升级索引允许的 %2 字节。请通知发布方。</translation>
    </message>
    <message>
        <source>is not &quot;size &lt;bytes&gt; &lt;path&gt;&quot; with a size of at most %1 bytes</source>
        <translation>不是“size &lt;字节数&gt; &lt;路径&gt;”格式，或大小超过 %1 字节</translation>
    </message>
    <message>
        <source>gives a second, different size for a file</source>
        <translation>为同一个文件给出了第二个不同的大小</translation>
    </message>
    <message>
        <source>is not &quot;patch &lt;base sha256&gt; &lt;path&gt;&quot;</source>
        <translation>不是“patch &lt;基准 sha256&gt; &lt;路径&gt;”格式</translation>
    </message>
    <message>
        <source>A release index lists only named files of 0 to %1 bytes</source>
        <translation>升级索引只能列出有名称、大小在 0 到 %1 字节之间的文件。请通知发布方。</translation>
    </message>
    <message>
        <source>A patch in a release index needs the path of the file it makes</source>
        <translation>升级索引中的补丁必须给出它所生成文件的路径。请通知发布方。</translation>
    </message>
    <message>
        <source>The release statement is unreadable: %1</source>
        <translation>升级声明无法读取：%1。请让发布方用 autoupdate-publish 重新签名。</translation>
    </message>
    <message>
        <source>the product name holds a byte that must be written with %</source>
        <translation>产品名称中含有必须用 % 编码的字节</translation>
    </message>
    <message>
        <source>a %% in the product name is not followed by two upper-case hexadecimal digits</source>
        <translation>产品名称中的 %% 后面不是两位大写十六进制数字</translation>
    </message>
    <message>
        <source>the product name writes a printable character with %</source>
        <translation>产品名称用 % 编码了可打印字符</translation>
    </message>
    <message>
        <source>the product name is empty or longer than %1 bytes</source>
        <translation>产品名称为空或超过 %1 字节</translation>
    </message>
    <message>
        <source>the %1 is not a number from 1 to 2147483647</source>
        <translation>%1不是 1 到 2147483647 之间的数字</translation>
    </message>
    <message>
        <source>the %1 is not written as YYYY-MM-DDTHH:MM:SSZ</source>
        <translation>%1不是 YYYY-MM-DDTHH:MM:SSZ 格式</translation>
    </message>
    <message>
        <source>the %1 is not a real date and time</source>
        <translation>%1不是有效的日期和时间</translation>
    </message>
    <message>
        <source>the %1 lies before 1970</source>
        <translation>%1早于 1970 年</translation>
    </message>
    <message>
        <source>it does not begin with &quot;autoupdate release product=&quot;</source>
        <translation>它不是以“autoupdate release product=”开头</translation>
    </message>
    <message>
        <source>it ends after the product name</source>
        <translation>它在产品名称之后就结束了</translation>
    </message>
    <message>
        <source>the %1 is missing or out of place</source>
        <translation>缺少%1，或位置不对</translation>
    </message>
    <message>
        <source>software version</source>
        <translation>软件版本</translation>
    </message>
    <message>
        <source>data version</source>
        <translation>数据版本</translation>
    </message>
    <message>
        <source>signing time</source>
        <translation>签名时间</translation>
    </message>
    <message>
        <source>expiry</source>
        <translation>到期时间</translation>
    </message>
    <message>
        <source>The signed release is for the product &quot;%1&quot;, not for &quot;%2&quot;; the server&apos;s folder holds another product&apos;s release. Ask the publisher to publish this product&apos;s release, or correct productdir in Davazire.inf.</source>
        <translation>已签名的升级包属于产品“%1”，而不是“%2”：服务器上这个文件夹放的是别的产品的升级包。请让发布方发布本产品的升级包，或改正 Davazire.inf 中的 productdir。</translation>
    </message>
    <message>
        <source>version.ini offers software version %1 and data version %2, but the signed release is software version %3 and data version %4. The server&apos;s files do not belong to the signed release; ask the publisher to publish the release again.</source>
        <translation>version.ini 提供的是软件版本 %1、数据版本 %2，但已签名的升级包是软件版本 %3、数据版本 %4：服务器上的文件与签名的升级包不一致。请让发布方重新发布升级包。</translation>
    </message>
    <message>
        <source>The signed release was signed on %1 (UTC), before the release signed on %2 that this installation already accepted: an old release is being offered again. Nothing was changed; tell the publisher.</source>
        <translation>已签名的升级包签名于 %1（UTC），早于本机已经接受过的、签名于 %2 的升级包：服务器正在重新提供旧的升级包。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>The signed release expires on %1 (UTC), more than 400 days from now; no release is signed for that long. Ask the publisher to sign it again with an earlier expiry, and check this computer&apos;s date.</source>
        <translation>已签名的升级包有效期到 %1（UTC），距今超过 400 天；升级包的签名不会有这么长的有效期。请让发布方用较早的到期日重新签名，并检查本机的日期是否正确。</translation>
    </message>
    <message>
        <source>Cannot start a SHA-256 digest</source>
        <translation>无法开始计算 SHA-256 摘要。请联系技术支持。</translation>
    </message>
    <message>
        <source>Cannot create a SHA-256 digest</source>
        <translation>无法创建 SHA-256 摘要。请联系技术支持。</translation>
    </message>
    <message>
        <source>Cannot compute a SHA-256 digest</source>
        <translation>无法计算 SHA-256 摘要。请联系技术支持。</translation>
    </message>
    <message>
        <source>Cannot finish a SHA-256 digest</source>
        <translation>无法完成 SHA-256 摘要计算。请联系技术支持。</translation>
    </message>
    <message>
        <source>%1/%2 line %3 is unreadable</source>
        <translation>%1/%2 的第 %3 行无法读取：保存的已安装版本已损坏；请用 --update 重新安装。</translation>
    </message>
    <message>
        <source>%1/%2 names %3, which the signed list does not hold</source>
        <translation>%1/%2 列出了 %3，但签名的文件清单中没有它：保存的已安装版本被改动过；请用 --update 重新安装。</translation>
    </message>
    <message>
        <source>Line %1 of the program list PROGRAMS %2</source>
        <translation>程序清单 PROGRAMS 第 %1 行%2。请通知发布方。</translation>
    </message>
    <message>
        <source>The program list PROGRAMS has %1 bytes, more than the %2 it may have</source>
        <translation>程序清单 PROGRAMS 有 %1 字节，超过了允许的 %2 字节。请通知发布方。</translation>
    </message>
    <message>
        <source>is not &quot;program &lt;path&gt;&quot;</source>
        <translation>不是“program &lt;路径&gt;”格式</translation>
    </message>
    <message>
        <source>is neither a program line nor any other kind of line</source>
        <translation>既不是 program 行，也不是任何其他类型的行</translation>
    </message>
    <message>
        <source>A program list names only files with a path</source>
        <translation>程序清单只能列出有路径的文件。请通知发布方。</translation>
    </message>
    <message>
        <source>The program list PROGRAMS names %1, which SHA256SUMS does not list</source>
        <translation>程序清单 PROGRAMS 列出了 %1，而 SHA256SUMS 没有列出它。请通知发布方。</translation>
    </message>
    <message>
        <source>is neither a size nor a patch line, nor any other kind of line</source>
        <translation>既不是 size 行或 patch 行，也不是任何其他类型的行</translation>
    </message>
    <message>
        <source>its format is not a number from 1 on</source>
        <translation>其格式编号不是从 1 起的数字</translation>
    </message>
    <message>
        <source>The signed release is written in format %1 of the release statement, and this updater reads only format %2 and older. Nothing was changed; update the updater (autoupdate) to a newer version, then check again.</source>
        <translation>已签名的升级包使用的是第 %1 版升级声明格式，而本升级程序只能读取第 %2 版及更早的格式。没有做任何更改；请先把升级程序（autoupdate）更新到新版本，然后重新检测。</translation>
    </message>
    <message>
        <source>something follows the expiry that is not a field written as name=value</source>
        <translation>到期时间之后有不是“名称=值”格式的内容</translation>
    </message>
    <message>
        <source>the field %1 appears twice</source>
        <translation>字段 %1 出现了两次</translation>
    </message>
    <message>
        <source>Line %1 of %2 is not the one line &quot;format &lt;number&gt;&quot; a file may have</source>
        <translation>%2 第 %1 行不是文件中唯一允许的“format &lt;编号&gt;”行。请通知发布方。</translation>
    </message>
    <message>
        <source>%1 of the signed release is written in format %2, and this updater reads only format %3 and older. Nothing was changed; update the updater (autoupdate) to a newer version, then check again.</source>
        <translation>已签名升级包中的 %1 使用的是第 %2 版格式，而本升级程序只能读取第 %3 版及更早的格式。没有做任何更改；请先把升级程序（autoupdate）更新到新版本，然后重新检测。</translation>
    </message>
    <message>
        <source>The update server&apos;s release expired on %1 (UTC); this site accepts it for at most a day more, then gets no updates until it is renewed. Tell the software vendor to renew it (autoupdate-publish renew).</source>
        <translation>升级服务器上的升级包已于 %1（UTC）到期；本机最多再接受它一天，之后在续签之前将无法升级。请通知软件供应商续签（autoupdate-publish renew）。</translation>
    </message>
    <message>
        <source>The update server&apos;s release expires on %1 (UTC), in %2 day(s); after that this site gets no updates until it is renewed. Tell the software vendor to renew it (autoupdate-publish renew).</source>
        <translation>升级服务器上的升级包将于 %1（UTC）到期，还剩 %2 天；到期后在续签之前本机将无法升级。请通知软件供应商续签（autoupdate-publish renew）。</translation>
    </message>
    <message>
        <source>The signed release expired on %1 (UTC); the server may be holding back newer releases. Ask the publisher to renew the signature (autoupdate-publish renew), and check this computer&apos;s date.</source>
        <translation>已签名的升级包已于 %1（UTC）过期，服务器可能扣留了更新的版本。没有做任何更改。请让发布方更新签名（autoupdate-publish renew），并检查本机的日期是否正确。</translation>
    </message>
    <message>
        <source>next-key is not a minisign public key: %1</source>
        <translation>next-key 不是 minisign 公钥：%1</translation>
    </message>
    <message>
        <source>retire-key is not a key id of 16 upper-case hexadecimal digits</source>
        <translation>retire-key 不是由 16 位大写十六进制数字组成的密钥编号</translation>
    </message>
    <message>
        <source>it retires %1, the key it is signed with</source>
        <translation>它停用了给它签名的密钥 %1</translation>
    </message>
    <message>
        <source>The signature was made with key %1, which a release signed with key %2 retired at this installation: a retired key may have fallen into other hands, and nothing it signs is taken any more. Nothing was changed; tell the publisher.</source>
        <translation>签名所用的密钥 %1 已被一个用密钥 %2 签名的版本在本安装停用：停用的密钥可能已落入他人之手，它签名的任何内容都不再被接受。没有做任何更改；请通知发布方。</translation>
    </message>
    <message>
        <source>The signature was made with key %1, not with a trusted key (%2)</source>
        <translation>签名所用的密钥是 %1，不是受信任的密钥（%2）</translation>
    </message>
    <message>
        <source>rollout-days is not a number of days from 0 to %1</source>
        <translation>rollout-days 不是 0 到 %1 之间的天数</translation>
    </message>
    <message>
        <source>start of the rollout (rollout-from)</source>
        <translation>分批发布的起始时间（rollout-from）</translation>
    </message>
    <message>
        <source>halt of the rollout (rollout-halted)</source>
        <translation>分批发布的暂停时间（rollout-halted）</translation>
    </message>
    <message>
        <source>critical is neither 0 nor 1</source>
        <translation>critical 既不是 0 也不是 1</translation>
    </message>
</context>
</TS>
