#include "processing/fisctask.h"

#include <QCryptographicHash>
#include <QHash>
#include <QRandomGenerator>
#include <QtEndian>

#include <chrono>

namespace {
const QString KEY_SEPARATOR = QStringLiteral("##");

const QHash<TaskResult, QString>& codeTexts()
{
    static const QHash<TaskResult, QString> texts = [] {
        const struct {
            TaskResult code;
            const char* text;
        } table[] = {
        {0, u8"Ошибок нет"},
        {1, u8"Контрольная лента обработана без ошибок"},
        {8, u8"Неверная цена (сумма)"},
        {10, u8"Неверное количество"},
        {11, u8"Переполнение счетчика наличности"},
        {12, u8"Невозможно сторно последней операции"},
        {13, u8"Сторно по коду невозможно (в чеке зарегистрировано меньшее количество товаров с указанным кодом)"},
        {14, u8"Невозможен повтор последней операции"},
        {15, u8"Повторная скидка на операцию невозможна"},
        {16, u8"Скидка/надбавка на предыдущую операцию невозможна"},
        {17, u8"Неверный код товара"},
        {18, u8"Неверный штрихкод товара"},
        {19, u8"Неверный формат"},
        {20, u8"Неверная длина"},
        {21, u8"ККТ заблокирована в режиме ввода даты"},
        {22, u8"Требуется подтверждение ввода даты"},
        {24, u8"Нет больше данных для передачи ПО ККТ"},
        {25, u8"Нет подтверждения или отмены продажи"},
        {26, u8"Отчет с гашением прерван. Вход в режим невозможен."},
        {27, u8"Отключение контроля наличности невозможно (не настроены необходимые типы оплаты)."},
        {30, u8"Вход в режим заблокирован"},
        {31, u8"Проверьте дату и время"},
        {32, u8"Дата и время в ККТ меньше чем в ФН"},
        {33, u8"Невозможно закрыть архив"},
        {61, u8"Товар не найден"},
        {62, u8"Весовой штрихкод с количеством <>1.000"},
        {63, u8"Переполнение буфера чека"},
        {64, u8"Недостаточное количество товара"},
        {65, u8"Сторнируемое количество больше проданного"},
        {66, u8"Заблокированный товар не найден в буфере чека"},
        {67, u8"Данный товар не продавался в чеке, сторно невозможно"},
        {70, u8"Неверная команда от ККТ"},
        {102, u8"Команда не реализуется в данном режиме ККТ"},
        {103, u8"Нет бумаги"},
        {104, u8"Нет связи с принтером чеков"},
        {105, u8"Механическая ошибка печатающего устройства"},
        {106, u8"Неверный тип чека"},
        {107, u8"Нет больше строк картинки/штрихкода"},
        {108, u8"Неверный номер регистра"},
        {109, u8"Недопустимое целевое устройство"},
        {110, u8"Нет места в массиве картинок/штрихкодов"},
        {111, u8"Неверный номер картинки/штрихкода (картинка/штрихкод отсутствует)"},
        {112, u8"Сумма сторно больше, чем было получено данным типом оплаты"},
        {113, u8"Сумма не наличных платежей превышает сумму чека"},
        {114, u8"Сумма платежей меньше суммы чека"},
        {115, u8"Накопление меньше суммы возврата или аннулирования"},
        {117, u8"Переполнение суммы платежей"},
        {118, u8"Предыдущая операция незавершена"},
        {119, u8"Ошибка GSM-модуля"},
        {122, u8"Данная модель ККТ не может выполнить команду"},
        {123, u8"Неверная величина скидки / надбавки"},
        {124, u8"Операция после скидки / надбавки невозможна"},
        {125, u8"Неверная секция"},
        {126, u8"Неверный вид оплаты"},
        {127, u8"Переполнение при умножении"},
        {128, u8"Операция запрещена в таблице настроек"},
        {129, u8"Переполнение итога чека"},
        {130, u8"Открыт чек аннулирования – операция невозможна"},
        {132, u8"Переполнение буфера контрольной ленты"},
        {134, u8"Вносимая клиентом сумма меньше суммы чека"},
        {135, u8"Открыт чек возврата – операция невозможна"},
        {136, u8"Смена превысила 24 часа"},
        {137, u8"Открыт чек продажи – операция невозможна"},
        {138, u8"Переполнение ФП"},
        {140, u8"Неверный пароль"},
        {141, u8"Буфер контрольной ленты не переполнен"},
        {142, u8"Идет обработка контрольной ленты"},
        {143, u8"Обнуленная касса (повторное гашение невозможно)"},
        {145, u8"Неверный номер таблицы"},
        {146, u8"Неверный номер ряда"},
        {147, u8"Неверный номер поля"},
        {148, u8"Неверная дата"},
        {149, u8"Неверное время"},
        {150, u8"Сумма чека по секции меньше суммы сторно"},
        {151, u8"Подсчет суммы сдачи невозможен"},
        {152, u8"В ККТ нет денег для выплаты"},
        {154, u8"Чек закрыт – операция невозможна"},
        {155, u8"Чек открыт – операция невозможна"},
        {156, u8"Смена открыта, операция невозможна"},
        {158, u8"Заводской номер уже задан"},
        {162, u8"Неверный номер смены"},
        {163, u8"Неверный тип отчета"},
        {164, u8"Недопустимый пароль"},
        {165, u8"Недопустимый заводской номер ККТ"},
        {166, u8"Недопустимый РНМ"},
        {167, u8"Недопустимый ИНН"},
        {168, u8"ККТ не фискализирована"},
        {169, u8"Не задан заводской номер"},
        {170, u8"Нет отчетов"},
        {171, u8"Режим не активизирован"},
        {172, u8"Нет указанного чека в КЛ"},
        {173, u8"Нет больше записей КЛ"},
        {174, u8"Некорректный код или номер кода защиты ККТ"},
        {175, u8"Отсутствуют данные в буфере ККТ"},
        {176, u8"Требуется выполнение общего гашения"},
        {177, u8"Команда не разрешена введенными кодами защиты ККТ"},
        {178, u8"Невозможна отмена скидки/надбавки"},
        {179, u8"Невозможно закрыть чек данным типом оплаты (в чеке присутствуют операции без контроля наличных)"},
        {180, u8"Неверный номер маршрута"},
        {181, u8"Неверный номер начальной зоны"},
        {182, u8"Неверный номер конечной зоны"},
        {183, u8"Неверный тип тарифа"},
        {184, u8"Неверный тариф"},
        {186, u8"Ошибка обмена с фискальным модулем"},
        {190, u8"Необходимо провести профилактические работы"},
        {191, u8"Неверные номера смен в ККТ и ФН"},
        {200, u8"Нет устройства, обрабатывающего данную команду"},
        {201, u8"Нет связи с внешним устройством"},
        {202, u8"Ошибочное состояние ТРК"},
        {203, u8"Больше одной регистрации в чеке"},
        {204, u8"Ошибочный номер ТРК"},
        {205, u8"Неверный делитель"},
        {208, u8"Активизация данного ФН в составе данной ККТ невозможна"},
        {209, u8"Перегрев головки принтера"},
        {210, u8"Ошибка обмена с ФН на уровне интерфейса I 2C"},
        {211, u8"Ошибка формата передачи ФН"},
        {212, u8"Неверное состояние ФН"},
        {213, u8"Неисправимая ошибка ФН"},
        {214, u8"Ошибка КС ФН"},
        {215, u8"Закончен срок эксплуатации ФН"},
        {216, u8"Архив ФН переполнен"},
        {217, u8"В ФН переданы неверная дата или время"},
        {218, u8"В ФН нет запрошенных данных"},
        {219, u8"Переполнение ФН (итог чека)"},
        {220, u8"Буфер переполнен"},
        {221, u8"Невозможно напечатать вторую фискальную копию"},
        {222, u8"Требуется гашение ЭЖ"},
        {223, u8"Сумма налога больше суммы регистраций по чеку и/или итога или больше суммы регистрации"},
        {224, u8"Начисление налога на последнюю операцию невозможно"},
        {225, u8"Неверный номер ФН"},
        {228, u8"Сумма сторно налога больше суммы зарегистрированного налога данного\tтипа"},
        {229, u8"Ошибка SD"},
        {230, u8"Операция невозможна, недостаточно питания"},
        {231, u8"Некорректное значение параметров команды ФН"},
        {232, u8"Превышение размеров TLV данных ФН"},
        {233, u8"Нет транспортного соединения ФН"},
        {234, u8"Исчерпан ресурс КС ФН"},
        {235, u8"Исчерпан ресурс хранения ФН"},
        {236, u8"Сообщение от ОФД не может быть принято ФН"},
        {237, u8"В ФН есть неотправленные ФД"},
        {241, u8"Ошибочные флаги агента"},
        {242, u8"Не хватает реквизитов"},
        {32768, u8"Команда не поддерживается"},
        {32769, u8"Задана неправильная касса или нужная касса не подключена к фискальному серверу"},
        };
        QHash<TaskResult, QString> hash;
        for (const auto& entry : table)
            hash.insert(entry.code, QString::fromUtf8(entry.text));
        return hash;
    }();
    return texts;
}

void addField(QCryptographicHash& hash, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    uchar length[4];
    qToBigEndian<quint32>(quint32(bytes.size()), length);
    hash.addData(reinterpret_cast<const char*>(length), 4);
    hash.addData(bytes);
}

QByteArray makeNonce()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words));
}
} // namespace

QString makeFrKey(const QString& model, const QString& serial)
{
    if (model.isEmpty() || serial.isEmpty())
        return QString();
    return QStringLiteral("%1##%2").arg(model).arg(serial);
}

QString resultCodeText(TaskResult code)
{
    const auto& texts = codeTexts();
    const auto it = texts.constFind(code);
    if (it != texts.constEnd())
        return it.value();
    return QStringLiteral("Код ошибки: %1").arg(code, 0, 16);
}

bool refusalMayPass(TaskResult code)
{
    // Every code a receipt, a correction, a registration or a
    // re-registration can be refused with falls in one of two kinds. Its
    // cause is the register's state or the machine, which a retry of the
    // same request meets changed (the answer is told, never kept), or the
    // request itself, which meets the same refusal on every retry (kept and
    // replayed): 8, 10, 17, 19, 20 (a value of the request), 106 (the
    // receipt kind), 114, 117, 129 (payments against the total), 126 (the
    // money type), 165 (another register's serial), 166 (a registration
    // number not the register's, a requisite neither the receipt nor the
    // registration gives, a document that cannot be built of the values),
    // 167 (another taxpayer, an INN without valid check digits), 203, 224,
    // 241 (values the registration does not name), 208 (a storage
    // replacement on a registered storage), 211, 231, 232 (the storage
    // refusing the document's form, values or size), 242 (a requisite
    // missing), 32768 (a command this register does not serve).
    switch (code) {
    // The register's mode and records.
    case 30:  // held in a mode it cannot leave now
    case 102: // in another mode for now
    case 136: // the shift is over 24 hours: passes once it is closed
    case 154: // no receipt open in the register for now
    case 155: // a receipt is still open
    case 168: // not registered, or its storage module is not the registered
              // one (replaced, not registered yet): passes at the registration
    case 169: // the registration or shift record could not be read from the board
    case 190: // the shift totals are not settled with the storage archive yet
    // The drawer and the counters: they change with every document, and
    // the shift's counters start again at its closing.
    case 11:  // a counter or the drawer would pass what it holds
    case 115: // the drawer holds less cash than the receipt pays out
    case 152: // the drawer holds no cash to pay out
    // The clock.
    case 31:  // the host clock is behind the program's build time
    case 148: // the storage's last document time, which a receipt for an
              // earlier date is dated by, could not be read
    case 149: // the clock is behind the storage's last document
    case 217: // the storage refused the date and time it was given
    // The storage: away, busy, in a phase that refuses the command, at a
    // fault or at its end (these pass with a new module registered).
    case 186: // its status could not be read
    case 212: // in a phase that refuses the command for now
    case 213: // a fault of the storage
    case 214: // a fault of its cryptographic part
    case 215: // its time of use is over
    case 216: // its archive is full
    case 218: // it has not the data it was asked for
    case 233: // it cannot be reached
    case 234: // its cryptographic resource is spent
    case 235: // its storage resource is spent
    // The operator (OFD).
    case 236: // the storage cannot take the operator's message
    case 237: // the storage holds unsent documents too long
    // The machine and the login.
    case 140: // the login's cashier has no name: passes once the profile names one
    case 229: // the register's own files could not be written
    case 230: // not enough power
    case resultcode::RegisterNotConnected:
        return true;
    default:
        return false;
    }
}

QMap<TaskResult, QString> resultCodeTexts()
{
    const auto& texts = codeTexts();
    QMap<TaskResult, QString> sorted;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        sorted.insert(it.key(), it.value());
    return sorted;
}

FiscTask::FiscTask()
    : m_nonce(makeNonce())
    , m_madeAtNs(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count())
{
}

void FiscTask::setFrKey(const QString& key)
{
    const int at = key.indexOf(KEY_SEPARATOR);
    if (at < 0)
        return;
    m_model = key.left(at);
    m_serial = key.mid(at + KEY_SEPARATOR.size());
}

QString FiscTask::modelSerialKey() const
{
    if (!m_model.isEmpty() && !m_serial.isEmpty())
        return makeFrKey(m_model, m_serial);
    return m_regNumber;
}

QString FiscTask::frKey() const
{
    return m_regNumber.isEmpty() ? modelSerialKey() : m_regNumber;
}

QString FiscTask::taskId() const
{
    QCryptographicHash hash(QCryptographicHash::Sha512);
    addField(hash, m_cabinetId);
    addField(hash, m_clientId);
    addField(hash, m_sessionId);
    addField(hash, frKey());
    const char type = char(m_type);
    hash.addData(&type, 1);
    hash.addData(m_nonce);
    return QString::fromLatin1(hash.result().toBase64());
}

RequestIdentity FiscTask::identityOn(const QString& key) const
{
    if (!m_identity.isEmpty() && m_identity.key() == key)
        return m_identity;
    return m_identity.isEmpty() ? RequestIdentity::of(*this, key) : m_identity.on(key);
}

const RequestIdentity& FiscTask::keepIdentityOn(const QString& key)
{
    if (m_identity.isEmpty())
        m_identity = RequestIdentity::of(*this, key);
    else if (m_identity.key() != key)
        m_identity = m_identity.on(key);
    return m_identity;
}

bool FiscTask::operator==(const FiscTask& other) const
{
    return m_type == other.m_type && m_cabinetId == other.m_cabinetId && m_clientId == other.m_clientId
        && m_sessionId == other.m_sessionId && m_regNumber == other.m_regNumber && m_serial == other.m_serial
        && m_model == other.m_model && m_params == other.m_params && m_data == other.m_data
        && m_cashier == other.m_cashier && m_inn == other.m_inn && m_brief == other.m_brief;
}

QString FiscTaskResult::resultDescription() const
{
    return m_resultDescription.isEmpty() ? resultCodeText(m_result) : m_resultDescription;
}

QVariantMap FiscTaskResult::toMap() const
{
    QVariantMap map = m_data;
    map.insert(QStringLiteral("result"), int(m_result));
    if (m_result != 0) {
        QVariantMap message;
        message.insert(QStringLiteral("resultDescription"), resultDescription());
        map.insert(QStringLiteral("message"), message);
    }
    return map;
}

QString FiscTaskResult::answerKey() const
{
    switch (m_task.type()) {
    case FsStatusQuery:
        return QStringLiteral("fsStatus");
    case CashboxStatusQuery:
        return QStringLiteral("cashboxStatus");
    default:
        return QStringLiteral("document");
    }
}

bool FiscTaskResult::operator==(const FiscTaskResult& other) const
{
    return m_result == other.m_result && m_resultDescription == other.m_resultDescription && m_task == other.m_task
        && m_data == other.m_data && m_outcomeUnknown == other.m_outcomeUnknown
        && m_filesFault == other.m_filesFault && m_causedByRequest == other.m_causedByRequest;
}
